#include "update_procedure.h"

#include <cstdio>
#include <string>

#include "command_runner.h"
#include "device_presence.h"
#include "library_search.h"
#include "run_lock.h"
#include "run_status.h"
#include "sleep_inhibitor.h"
#include "standard_error.h"
#include "stop_requests.h"
#include "updater_tool.h"

namespace {
// A message that cannot be written has nowhere else to go; the exit status
// still tells the outcome.
void PrintMessage(const char* message) {
  CloseStatusLine();
  std::fputs(message, stdout);  // NOLINT(cert-err33-c): see above
  std::fflush(stdout);          // NOLINT(cert-err33-c): see above
}

// A search that missed may have seen the device and been refused it: the
// person is told so before the answer. Said by the failed step alone, so at
// most once in a run.
void SayWhyTheDeviceWasNotOpened(const std::string& notice) {
  if (notice.empty()) return;
  CloseStatusLine();  // the search is over: the notice and the answer stand alone
  SayOnStandardError(notice.c_str());
}

// The polls' pause, which moves the status on while it lasts.
void PauseShowingTime(unsigned milliseconds) {
  PauseShowingTheStatus(milliseconds, PauseMilliseconds);
}

bool Contains(const std::string& text, const char* label) {
  return text.find(label) != std::string::npos;
}

// From the first switch on, a stop must neither leave the device in
// bootloader mode nor cut a flash, and the system must not sleep under it.
// Neither guard is needed for the run to go on. False when a stop came first
// (the request to hold off sleep can take a while): the run then ends with
// nothing sent to the device.
bool GuardTheDeviceBeforeTheFirstSwitch() {
  HoldStopsUntilTheDeviceIsSafe();
  InhibitSleepAndShutdown();
  return CommitToTheFirstSwitch();
}
}  // namespace

int QueryDeviceInfo(InfoText& info_text) {
  unsigned attempt = 0;
  // Only the last attempt counts, for this as for the answer.
  std::string not_opened;
  const auto detect_and_show_attempt = [&attempt, &not_opened](std::uint8_t report_absence) {
    ShowSearchAttempt(++attempt, kFirstPresenceAttempts);
    const bool found = DetectControllerMode(report_absence);
    not_opened = DeviceNotOpenedNotice();
    return found;
  };
  if (PollUntilPresent(kFirstPresenceAttempts, detect_and_show_attempt, PauseShowingTime) != 0) {
    // One look, and nothing sent: a device in the middle of another
    // program's work, or left by a cut run, is only named to the person.
    if (DetectBootloaderMode(0)) {
      CloseStatusLine();  // the search is over: the notice and the answer stand alone
      SayOnStandardError(kFoundInBootloaderModeNotice);
    } else {
      SayWhyTheDeviceWasNotOpened(not_opened.empty() ? DeviceNotOpenedNotice() : not_opened);
    }
    PrintMessage(kOnlySupportedDeviceMessage);
    return -1;
  }
  // The stop was said when it came.
  if (!GuardTheDeviceBeforeTheFirstSwitch()) return -1;
  ShowCommandStep(RunStep::kEnteringBootloader);
  // Whether the tool did its work is judged only by the polls that follow.
  RunCommandDiscardingOutput(ComposeCommand(kEnterBootloaderFormat, kUpdaterExecutable));
  if (PollUntilPresent(kModeChangeAttempts, DetectBootloaderMode, PauseShowingTime) != 0) {
    // A rule that covers one product only gives the device in this mode a
    // node that this user may not open.
    SayWhyTheDeviceWasNotOpened(DeviceNotOpenedNotice());
    PrintMessage(kCannotChangeModeMessage);
    return -1;
  }
  // After a stop the info is of no use: the device is only brought back.
  if (!StopWasRequested()) {
    ShowCommandStep(RunStep::kReadingVersions);
    info_text = RunCommand(ComposeCommand(kQueryInfoFormat, kUpdaterExecutable));
  }
  ShowCommandStep(RunStep::kResumingController);
  RunCommandDiscardingOutput(ComposeCommand(kResumeControllerFormat, kUpdaterExecutable));
  if (PollUntilPresent(kModeChangeAttempts, DetectControllerMode, PauseShowingTime) != 0) {
    SayWhyTheDeviceWasNotOpened(DeviceNotOpenedNotice());
    PrintMessage(kCannotResumeMessage);
    return -1;
  }
  return 0;
}

int ExtractLabelledLine(const std::string& text, const std::string& label, std::string& line) {
  // Lines are the runs between newlines; empty runs are no lines, and the
  // first line is never examined. The text is scanned once, in place.
  if (label.find('\n') != std::string::npos) return -1;  // no line can hold it
  const std::size_t first_line = text.find_first_not_of('\n');
  if (first_line == std::string::npos) return -1;
  const std::size_t after_first = text.find('\n', first_line);
  if (after_first == std::string::npos) return -1;

  std::size_t line_start;
  if (label.empty()) {
    line_start = text.find_first_not_of('\n', after_first);
    if (line_start == std::string::npos) return -1;
  } else {
    const std::size_t hit = text.find(label, after_first);
    if (hit == std::string::npos) return -1;
    line_start = text.rfind('\n', hit) + 1;
  }
  std::size_t line_end = text.find('\n', line_start);
  if (line_end == std::string::npos) line_end = text.size();
  line.assign(text, line_start, line_end - line_start);
  return 0;
}

InfoVerdict EvaluateInfoText(const InfoText& info_text) {
  if (!Contains(info_text, kHardwarePresenceLabel) ||
      !Contains(info_text, kBootloaderPresenceLabel)) {
    return InfoVerdict::kUnsupported;
  }
  std::string hardware_line;
  std::string bootloader_line;
  if (ExtractLabelledLine(info_text, kHardwareExtractionLabel, hardware_line) != 0 ||
      ExtractLabelledLine(info_text, kBootloaderExtractionLabel, bootloader_line) != 0) {
    return InfoVerdict::kUnsupported;
  }
  if (hardware_line != kSupportedHardwareLine) return InfoVerdict::kUnsupported;
  // Compared whole, as bytes: any other line, a newer number too, is flashed.
  if (bootloader_line == kLatestBootloaderLine) return InfoVerdict::kUpToDate;
  return InfoVerdict::kNeedsFlash;
}

int FlashBootloader() {
  CloseStatusLine();  // the resume poll's status ends here
  if (!DetectControllerMode(0)) {
    SayWhyTheDeviceWasNotOpened(DeviceNotOpenedNotice());
    PrintMessage(kOnlySupportedDeviceMessage);
    return -1;
  }
  // A stop that came first ends the run without a flash; one that comes later
  // lets the flash run to its end.
  if (!CommitToTheFlash()) return -1;
  std::string output;
  bool started = false;
  {
    const FlashStatus shown;
    started = CaptureCommandOutput(ComposeCommand(kFlashFormat, kUpdaterExecutable, kFirmwareFile),
                                   output);
  }
  // Written whole, so that no byte of it is taken for a format or an end. As
  // with the messages, a failed write has nowhere else to be reported.
  std::fwrite(output.data(), 1, output.size(), stdout);  // NOLINT(cert-err33-c): see above
  std::fputc('\n', stdout);                              // NOLINT(cert-err33-c): see above
  std::fflush(stdout);                                   // NOLINT(cert-err33-c): see above
  // The tool's exit status is no verdict; only a flash that never started is.
  return started ? 0 : -1;
}

namespace {
int RunWhileHoldingTheLock() {
  InfoText info_text;
  if (QueryDeviceInfo(info_text) != 0) return -1;
  // A stop during the cycle: the device is back in controller mode, and the
  // run ends there, failed; the stop was said when it came.
  if (StopWasRequested()) return -1;
  switch (EvaluateInfoText(info_text)) {
    case InfoVerdict::kUnsupported:
      PrintMessage(kOnlySupportedDeviceMessage);
      return -1;
    case InfoVerdict::kUpToDate:
      PrintMessage(kUpToDateMessage);
      return 0;
    case InfoVerdict::kNeedsFlash:
      break;
  }
  return FlashBootloader();
}
}  // namespace

int RunUpdateProcedure() {
  // Before any library is loaded.
  RestrictLibrarySearchToTheSystem();
  // Before the first message and the first command: a reader that goes away
  // must not end the program, nor a tool half-way through a flash.
  KeepWritersAliveOnClosedPipes();
  // Taken before the first presence test: another run must find the device
  // only as this one leaves it. Unguarded when it cannot be made, as a run
  // never fails for want of it.
  HoldMachineRunLock();
  // Only for a person at a terminal or console; after the lock's wait notice.
  StartRunStatus();
  const int status = RunWhileHoldingTheLock();
  EndRunStatus();
  // Every command has ended by now.
  ReleaseMachineRunLock();
  return status;
}
