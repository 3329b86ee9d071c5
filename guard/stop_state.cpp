#include "stop_state.h"

#include <atomic>

#include "stop_requests.h"

namespace {
// Each stage and its stopped twin, next to each other.
enum State : int {
  kSwitchStage,
  kSwitchStageStopped,
  kCancelStage,
  kCancelStageStopped,
  kFlashStage,
  kFlashStageStopped
};
std::atomic<int> state{kSwitchStage};
static_assert(std::atomic<int>::is_always_lock_free, "used from a signal handler");

bool IsStopped(int stage) {
  return stage == kSwitchStageStopped || stage == kCancelStageStopped ||
         stage == kFlashStageStopped;
}

StopStage StageOf(int stage) {
  if (stage <= kSwitchStageStopped) return StopStage::kSwitch;
  if (stage <= kCancelStageStopped) return StopStage::kCancel;
  return StopStage::kFlash;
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
    case StopStage::kSwitch:
      return kStopBeforeSwitchNotice;
    case StopStage::kCancel:
      return kStopBeforeFlashNotice;
    default:
      return kStopDuringFlashNotice;
  }
}

bool StopWasRequested() { return IsStopped(state.load()); }

bool CommitToTheFirstSwitch() {
  int expected = kSwitchStage;
  if (state.compare_exchange_strong(expected, kCancelStage)) return true;
  return expected != kSwitchStageStopped;
}

bool CommitToTheFlash() {
  int expected = kCancelStage;
  if (state.compare_exchange_strong(expected, kFlashStage)) return true;
  // Committed already: the commit stands, stop or not.
  return expected == kFlashStage || expected == kFlashStageStopped;
}
