// Stops held through a console control handler. Ctrl-C and Ctrl-Break are
// held for good. The closing of the console window, a logoff and a shutdown
// end the process once the handler returns, whatever it answers; the tool runs
// in a console of its own and goes on, and the run lock holds off the next run
// until it ends.
#include "stop_requests.h"

#include <windows.h>

#include <atomic>

#include "standard_error.h"

namespace {
// One state, so that a stop cannot fall between the check and the move to the
// flash.
enum StopState : int {
  kSwitchStage = 0,         // nothing sent to the device yet
  kSwitchStageStopped = 1,  // a stop came first: the run ends, the device untouched
  kCancelStage = 2,         // a stop cancels the run before any flash
  kCancelStageStopped = 3,  // a stop came first: no flash
  kFlashStage = 4,          // a stop lets the flash finish
  kFlashStageStopped = 5,
};
std::atomic<int> state{kSwitchStage};

const char* NoticeOfAStopIn(int stage) {
  switch (stage) {
    case kSwitchStage:
      return kStopBeforeSwitchNotice;
    case kCancelStage:
      return kStopBeforeFlashNotice;
    default:
      return kStopDuringFlashNotice;
  }
}

void RecordStop() {
  int seen = state.load();
  for (;;) {
    if (seen == kSwitchStageStopped || seen == kCancelStageStopped || seen == kFlashStageStopped) {
      return;  // said already
    }
    if (state.compare_exchange_weak(seen, seen + 1)) break;  // to the stage's stopped twin
  }
  SayOnStandardError(NoticeOfAStopIn(seen));
}

BOOL WINAPI OnConsoleControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      RecordStop();
      return TRUE;
    default:
      return FALSE;
  }
}
}  // namespace

void HoldStopsUntilTheDeviceIsSafe() {
  static const bool installed = SetConsoleCtrlHandler(OnConsoleControl, TRUE) != FALSE;
  static_cast<void>(installed);
}

bool StopWasRequested() {
  const int now = state.load();
  return now == kSwitchStageStopped || now == kCancelStageStopped || now == kFlashStageStopped;
}

bool CommitToTheFirstSwitch() {
  int expected = kSwitchStage;
  if (state.compare_exchange_strong(expected, kCancelStage)) return true;
  return expected != kSwitchStageStopped;
}

bool CommitToTheFlash() {
  int expected = kCancelStage;
  if (state.compare_exchange_strong(expected, kFlashStage)) return true;
  return expected == kFlashStage || expected == kFlashStageStopped;
}
