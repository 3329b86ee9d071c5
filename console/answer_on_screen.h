// Keeping a double-clicked run's answer on screen. A console program started
// from Explorer gets a console window of its own, which closes the moment the
// program ends; only then is the answer left up until a key is pressed. Every
// other start (a shell, a batch file, a deployment tool, a scheduled task,
// redirected handles) ends at once, even one that gets a window of its own.
#pragma once

#include <chrono>
#include <cstdint>

// Said on the console, not on standard output, before the key wait.
inline constexpr char kKeyClosesWindowNotice[] = "Press any key to close this window.";

// An unattended start that looks like a double-click must still end.
inline constexpr std::chrono::minutes kKeyWaitLimit{10};

// What the console tells about how the program was started.
struct ConsoleFacts {
  // Processes attached to the console, this one included; 0 when unknown.
  std::uint32_t processes_on_console = 0;
  // The process that started this one is Explorer (explorer.exe).
  bool parent_is_explorer = false;
  // The program runs in a user's session, not in session 0 with the services.
  bool interactive_session = false;
  // Each standard handle is the console itself, not a file or pipe.
  bool input_is_console = false;
  bool output_is_console = false;
  bool error_is_console = false;
};

// True when the console was made for this program alone, as for a
// double-click: only then does the answer need holding on screen.
bool ConsoleClosesWithProgram(const ConsoleFacts& facts);

// How long the answer is held on screen for a key: kKeyWaitLimit when the
// console closes with the program, 0 (not at all) otherwise.
std::chrono::milliseconds AnswerHoldLimit(const ConsoleFacts& facts);

// A limit as the milliseconds of a timed system wait: never below 0, and
// always below the value those waits read as "no limit".
std::uint32_t KeyWaitMilliseconds(std::chrono::milliseconds limit);

// After the result is written: when the console closes with the program, says
// that a key closes it and waits for a key, for at most AnswerHoldLimit.
// Elsewhere (and on Linux) returns at once.
void KeepAnswerOnScreen();
