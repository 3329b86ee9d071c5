// Stops as signals: SIGINT (^C), SIGQUIT (^\), SIGHUP (the terminal closed, an
// ssh session lost) and SIGTERM (kill, timeout(1), a service manager). Once
// held, they only set the state and say so; the job-control stops are
// ignored. Tool commands run in a session of their own: the terminal's keys
// and hang-up, and a signal to the program or its process group, miss them.
// What signals a whole cgroup still reaches them: a service manager stopping
// a unit with KillMode=control-group (systemd's default), and logind's
// KillUserProcesses= at the end of a login session.
#include "stop_requests.h"

#include <signal.h>

#include <atomic>

#include "standard_error.h"

namespace {
// One state, so that no stop falls between a check and a move.
enum State : int {
  kSwitchStage,  // nothing sent to the device yet
  kSwitchStageStopped,
  kCancelStage,  // from the first switch on: the device is brought back
  kCancelStageStopped,
  kFlashStage,
  kFlashStageStopped
};
std::atomic<int> state{kSwitchStage};
static_assert(std::atomic<int>::is_always_lock_free, "used from a signal handler");

constexpr int kHeldSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};
constexpr int kIgnoredSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

// The stopped twin of a stage, and what the stop there is told; nothing for
// a stage already stopped, whose stop was said.
bool StoppedStage(int stage, int& stopped, const char*& notice) {
  switch (stage) {
    case kSwitchStage:
      stopped = kSwitchStageStopped;
      notice = kStopBeforeSwitchNotice;
      return true;
    case kCancelStage:
      stopped = kCancelStageStopped;
      notice = kStopBeforeFlashNotice;
      return true;
    case kFlashStage:
      stopped = kFlashStageStopped;
      notice = kStopDuringFlashNotice;
      return true;
    default:
      return false;
  }
}

void HoldStop(int /*signal_number*/) {
  int seen = state.load();
  int stopped = seen;
  const char* notice = nullptr;
  while (StoppedStage(seen, stopped, notice)) {
    if (state.compare_exchange_weak(seen, stopped)) {
      SayOnStandardError(notice);
      return;
    }
  }
}
}  // namespace

void HoldStopsUntilTheDeviceIsSafe() {
  struct sigaction held {};
  held.sa_handler = HoldStop;
  sigfillset(&held.sa_mask);
  held.sa_flags = SA_RESTART;
  for (const int signal_number : kHeldSignals) sigaction(signal_number, &held, nullptr);
  struct sigaction ignored {};
  ignored.sa_handler = SIG_IGN;
  for (const int signal_number : kIgnoredSignals) sigaction(signal_number, &ignored, nullptr);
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
  return state.compare_exchange_strong(expected, kFlashStage) || expected == kFlashStage;
}
