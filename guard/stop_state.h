// The stage of the run that a stop falls in, kept in one lock-free atomic
// shared by each system's stop handling, so that no stop falls between a
// check and a move (StopWasRequested, CommitToTheFirstSwitch and
// CommitToTheFlash of stop_requests.h work on it). Safe in a signal handler.
#pragma once

// Where the run is when a stop comes; what the stop then does follows from it.
// In the order the run takes them.
enum class StopStage {
  kBeforeTheFirstSwitch,  // nothing sent yet: the run ends, the device untouched
  kBeforeTheFlash,        // switched, not flashing: the device is brought back, no flash
  kDuringTheFlash,        // the flash has started: it is left to run to its end
};

struct RecordedStop {
  StopStage stage;  // the stage the stop fell in
  bool first;       // false when a stop had been recorded already
};

// Records a stop in the present stage.
RecordedStop RecordStop();

// What the first stop in a stage is told on standard error.
const char* NoticeOfAStopIn(StopStage stage);
