// Stops held through a console control handler. Ctrl-C and Ctrl-Break are
// held for good. The closing of the console window and a shutdown end the
// process once the handler returns, whatever it answers: once the device has
// been switched the handler says that, not that the device is brought back.
// After a close the tool runs on in a console of its own, and the run lock
// holds off the next run until it ends. Only a service gets the logoff event,
// for any user's logoff, and is not ended by it: it is a stop held like the
// others.
#include "stop_requests_windows.h"

#include <windows.h>

#include <atomic>

#include "standard_error.h"
#include "stop_requests.h"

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

// Moves to the stopped twin of the present stage. Returns the stage it moved
// from, or the stopped one when a stop was there already.
int RecordStopSilently() {
  int seen = state.load();
  for (;;) {
    if (seen == kSwitchStageStopped || seen == kCancelStageStopped || seen == kFlashStageStopped) {
      return seen;
    }
    if (state.compare_exchange_weak(seen, seen + 1)) return seen;  // to the stage's stopped twin
  }
}

void RecordStop() {
  const int seen = RecordStopSilently();
  if (seen == kSwitchStage || seen == kCancelStage || seen == kFlashStage) {
    SayOnStandardError(NoticeOfAStopIn(seen));
  }
}

// Records the stop; once the device has been switched, says once that the
// program is being ended, whatever was said before: an earlier stop's notice
// promised what will no longer happen. Before the switch the usual notice is
// true: the run ends, the device untouched.
void RecordEnd(const char* notice) {
  const int seen = RecordStopSilently();
  if (seen == kSwitchStage || seen == kSwitchStageStopped) {
    if (seen == kSwitchStage) SayOnStandardError(NoticeOfAStopIn(seen));
    return;
  }
  static std::atomic<bool> said{false};
  if (!said.exchange(true)) SayOnStandardError(notice);
}

BOOL WINAPI OnConsoleControlEvent(DWORD event) { return OnConsoleControl(event); }
}  // namespace

int OnConsoleControl(unsigned long event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_LOGOFF_EVENT:
      RecordStop();
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // Recorded too, so that the run starts nothing more in the seconds left.
      RecordEnd(event == CTRL_CLOSE_EVENT ? kConsoleClosingNotice : kShutdownNotice);
      return TRUE;
    default:
      return FALSE;
  }
}

void HoldStopsUntilTheDeviceIsSafe() {
  static const bool installed = SetConsoleCtrlHandler(OnConsoleControlEvent, TRUE) != FALSE;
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
