// Stops held through a console control handler. Ctrl-C and Ctrl-Break are
// held for good, but once the run is over and its answer waits for a key,
// they end that wait and say nothing. The closing of the console window and a shutdown end the
// process once the handler returns, whatever it answers: once the device has
// been switched the handler says that, not that the device is brought back.
// After a close the tool runs on in a console of its own, and the run lock
// holds off the next run until it ends. Only a service gets the logoff event,
// for any user's logoff, and is not ended by it: it is a stop held like the
// others.
#include "stop_requests_windows.h"

#include <windows.h>

#include <atomic>

#include "answer_on_screen_windows.h"
#include "standard_error.h"
#include "stop_requests.h"
#include "stop_state.h"

namespace {
void HoldStop() {
  const RecordedStop stop = RecordStop();
  if (stop.first) SayOnStandardError(NoticeOfAStopIn(stop.stage));
}

// Records the stop; once the device has been switched, says once that the
// program is being ended, whatever was said before: an earlier stop's notice
// promised what will no longer happen. Before the switch the usual notice is
// true: the run ends, the device untouched.
void RecordEnd(const char* notice) {
  const RecordedStop stop = RecordStop();
  if (stop.stage == StopStage::kBeforeTheFirstSwitch) {
    if (stop.first) SayOnStandardError(NoticeOfAStopIn(stop.stage));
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
      // Once the answer waits for a key, the key that ends the wait. Asked of
      // console/ directly, as guard/ already writes through it: a hook that
      // console/ registered here would tie the two libraries each to the other.
      if (TakeStopKeyForKeyWait()) return TRUE;
      HoldStop();
      return TRUE;
    case CTRL_LOGOFF_EVENT:
      HoldStop();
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
