// Stops as signals: SIGINT (^C), SIGQUIT (^\), SIGHUP (the terminal closed, an
// ssh session lost) and SIGTERM (kill, timeout(1), a service manager). Once
// held, they only set the state and say so; the job-control stops are
// ignored. Tool commands run in a session of their own: the terminal's keys
// and hang-up, and a signal to the program or its process group, miss them.
// What signals a whole cgroup still reaches them: a service manager stopping
// a unit with KillMode=control-group (systemd's default), and logind's
// KillUserProcesses= at the end of a login session.
#include <signal.h>

#include "standard_error.h"
#include "stop_requests.h"
#include "stop_signals_linux.h"
#include "stop_state.h"

namespace {

void HoldStop(int /*signal_number*/) {
  const RecordedStop stop = RecordStop();
  if (stop.first) SayOnStandardError(NoticeOfAStopIn(stop.stage));
}
}  // namespace

void HoldStopsUntilTheDeviceIsSafe() {
  struct sigaction held {};
  held.sa_handler = HoldStop;
  sigfillset(&held.sa_mask);
  held.sa_flags = SA_RESTART;
  struct sigaction ignored {};
  ignored.sa_handler = SIG_IGN;
  for (const StopSignal& each : kStopSignals) {
    sigaction(each.number, each.held ? &held : &ignored, nullptr);
  }
}
