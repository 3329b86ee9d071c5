// What a stop does once the run guards the device. Before that a stop (^C,
// ^\, a hang-up, SIGTERM; Ctrl-C, Ctrl-Break, the console window's close)
// ends the program at once, as any console program's. From just before the
// first switch to bootloader mode on, it is recorded and said once on
// standard error: before the switch the run then ends with the device
// untouched; from the switch on it must not leave the device in bootloader
// mode, nor cut a flash, and the run ends safely. On Windows, the closing of
// the console window and a shutdown end the program whatever it answers: from
// the switch on it can only say so.
#pragma once

// Said on standard error at the first stop before the first switch to
// bootloader mode: nothing has been sent to the device.
inline constexpr char kStopBeforeSwitchNotice[] =
    "Stop requested: the device has not been switched and is left as it was; the run ends.\n";
// Said on standard error at the first stop from the first switch on, before
// the flash has started.
inline constexpr char kStopBeforeFlashNotice[] =
    "Stop requested: no flash will be started. The device is brought back to "
    "controller mode first; then the run ends.\n";
// Said on standard error at the first stop once the flash has started.
inline constexpr char kStopDuringFlashNotice[] =
    "Stop requested: the flash under way is left to run to its end; then the run ends.\n";

// Said on standard error (Windows) when the console window is closing, and
// when the system shuts down, once the device is in the tool's hands: the
// program is ended within seconds whatever it answers.
inline constexpr char kConsoleClosingNotice[] =
    "The console window is closing: Windows ends this program now. The updater tool's command "
    "under way goes on to its end; the device may be left in bootloader mode (the README says "
    "what to do then).\n";
inline constexpr char kShutdownNotice[] =
    "Windows is shutting down: it ends this program now, and the updater tool's command under "
    "way with it; the device may be left in bootloader mode (the README says what to do "
    "then).\n";

// From this call on, stops are held: recorded and said, never acted on at
// once. A ^Z no longer pauses the program (Linux): a stopped reader would
// stall a tool that prints more than a pipe holds.
void HoldStopsUntilTheDeviceIsSafe();

// True once a stop has been held.
bool StopWasRequested();

// Moves from "a stop ends the run, the device untouched" to "a stop brings
// the device back first", in one step that no stop can fall between. Returns
// false, and moves nothing, when a stop came first: the run must then end
// without sending the device anything.
bool CommitToTheFirstSwitch();

// Moves from "a stop cancels the run" to "a stop lets the flash finish", in
// one step that no stop can fall between. Returns false, and moves nothing,
// when a stop came first: the run must then end without flashing.
bool CommitToTheFlash();
