#include "stop_state.h"

#include <atomic>

#include "stop_requests.h"

namespace {
// The state is the stage and whether a stop has been recorded in it: each
// stage and its stopped twin are next to each other, so that recording a
// stop adds one.
constexpr int StateOf(StopStage stage, bool stopped) noexcept {
  return static_cast<int>(stage) * 2 + (stopped ? 1 : 0);
}
StopStage StageOf(int state) { return static_cast<StopStage>(state / 2); }
bool IsStopped(int state) { return state % 2 == 1; }

std::atomic<int> state{StateOf(StopStage::kBeforeTheFirstSwitch, false)};
static_assert(std::atomic<int>::is_always_lock_free, "used from a signal handler");
}  // namespace

RecordedStop RecordStop() {
  int seen = state.load();
  while (!IsStopped(seen)) {
    if (state.compare_exchange_weak(seen, seen + 1)) return {StageOf(seen), true};
  }
  return {StageOf(seen), false};
}

const char* NoticeOfAStopIn(StopStage stage) {
  switch (stage) {
    case StopStage::kBeforeTheFirstSwitch:
      return kStopBeforeSwitchNotice;
    case StopStage::kBeforeTheFlash:
      return kStopBeforeFlashNotice;
    default:
      return kStopDuringFlashNotice;
  }
}

bool StopWasRequested() { return IsStopped(state.load()); }

bool CommitToTheFirstSwitch() {
  int expected = StateOf(StopStage::kBeforeTheFirstSwitch, false);
  if (state.compare_exchange_strong(expected, StateOf(StopStage::kBeforeTheFlash, false))) {
    return true;
  }
  return expected != StateOf(StopStage::kBeforeTheFirstSwitch, true);
}

bool CommitToTheFlash() {
  int expected = StateOf(StopStage::kBeforeTheFlash, false);
  if (state.compare_exchange_strong(expected, StateOf(StopStage::kDuringTheFlash, false))) {
    return true;
  }
  // Committed already: the commit stands, stop or not.
  return StageOf(expected) == StopStage::kDuringTheFlash;
}
