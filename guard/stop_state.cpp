#include "stop_state.h"

#include <atomic>

#include "stop_requests.h"

namespace {
// Each stage and its stopped twin, next to each other.
enum State : int {
  kBeforeSwitch,
  kBeforeSwitchStopped,
  kBeforeFlash,
  kBeforeFlashStopped,
  kFlashing,
  kFlashingStopped
};
std::atomic<int> state{kBeforeSwitch};
static_assert(std::atomic<int>::is_always_lock_free, "used from a signal handler");

bool IsStopped(int stage) {
  return stage == kBeforeSwitchStopped || stage == kBeforeFlashStopped || stage == kFlashingStopped;
}

StopStage StageOf(int stage) {
  if (stage <= kBeforeSwitchStopped) return StopStage::kBeforeTheFirstSwitch;
  if (stage <= kBeforeFlashStopped) return StopStage::kBeforeTheFlash;
  return StopStage::kDuringTheFlash;
}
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
  int expected = kBeforeSwitch;
  if (state.compare_exchange_strong(expected, kBeforeFlash)) return true;
  return expected != kBeforeSwitchStopped;
}

bool CommitToTheFlash() {
  int expected = kBeforeFlash;
  if (state.compare_exchange_strong(expected, kFlashing)) return true;
  // Committed already: the commit stands, stop or not.
  return expected == kFlashing || expected == kFlashingStopped;
}
