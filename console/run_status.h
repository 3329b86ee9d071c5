// A live status for a person watching the run: on standard error, and only
// when standard error is a terminal or a console. Scripts, logs and services
// see no byte of it.
#pragma once

#include <functional>
#include <string>

// The steps a person is shown, in the order a run takes them.
enum class RunStep {
  kSearching,
  kEnteringBootloader,
  kReadingVersions,
  kResumingController,
  kFlashing
};

inline constexpr char kSearchingStatus[] = "Searching for the device (attempt %u of %u)";
inline constexpr char kEnteringBootloaderStatus[] = "Waiting for bootloader mode";
inline constexpr char kReadingVersionsStatus[] = "Reading the versions";
inline constexpr char kResumingControllerStatus[] = "Waiting for controller mode";
inline constexpr char kFlashingStatus[] = "Flashing the bootloader";
// Follows a step's text while it lasts.
inline constexpr char kElapsedStatus[] = " (%u s)";
// Said once, before the flash, and left on screen while it runs.
inline constexpr char kKeepPluggedInWarning[] =
    "Keep the device plugged in and the computer on until the run ends.";
// While a tool command runs its own standard error shares the screen, so the
// flash's elapsed time comes as whole lines this far apart.
inline constexpr unsigned kFlashProgressSeconds = 10;
// While the program itself waits, the elapsed time moves this often.
inline constexpr unsigned kRefreshMilliseconds = 250;

// How the status reaches the screen: not at all (standard error is not a
// terminal), as whole lines only (a terminal that cannot rewrite a line,
// TERM=dumb), or with the waiting line rewritten in place.
enum class StatusMode { kOff, kWholeLines, kRewrite };

// The step's text, with the attempt for the search.
std::string StepText(RunStep step, unsigned attempt, unsigned attempts);
// A step's text with its elapsed whole seconds.
std::string WithElapsed(const std::string& step_text, unsigned seconds);
// The bytes that turn the line now showing `shown` (open, cursor at its end)
// into `next`, leaving the line open. On a screen `columns` wide (0: unknown)
// the blanks over the rest of `shown` stop short of the last column too: a
// screen narrowed since `shown` was written would wrap them onto a row that a
// carriage return no longer reaches.
std::string RewriteLine(const std::string& shown, const std::string& next, unsigned columns = 0);
// The bytes that blank the open line `shown` and leave the cursor at its
// start, within `columns` as RewriteLine's blanks.
std::string ClearLine(const std::string& shown, unsigned columns = 0);

// The part of a line rewritten in place that fits a screen `columns` wide
// (0: unknown, nothing cut). The last column stays free: a console moves the
// cursor to the next row once it is written, and a carriage return would then
// no longer reach the line's start.
std::string FitToColumns(const std::string& text, unsigned columns);

// What the screen shows, given the run's steps as they come; `now` is a
// monotonic time in seconds. Each write goes to the sink with whether it
// leaves a line open (a line a notice must end before it is said). The line
// rewritten in place is cut to the screen's width as `columns` tells it at
// each write, so that a narrow terminal never wraps it: a wrapped row would
// stay behind, out of a carriage return's reach.
class StatusScreen {
 public:
  using Sink = std::function<void(const std::string& bytes, bool leaves_line_open)>;
  using Columns = std::function<unsigned()>;
  StatusScreen(StatusMode mode, std::string line_end, Sink sink, Columns columns = nullptr);

  // Before each attempt of the search; the step's time runs from the first.
  void SearchAttempt(unsigned attempt, unsigned attempts, double now);
  // Before a tool command: ends the waiting line and says the step whole.
  void CommandStep(RunStep step, double now);
  // While the program itself waits: shows the elapsed time when it changed.
  void Refresh(double now);
  // Before the flash command: the warning, then the step, whole.
  void FlashStarts(double now);
  // During the flash: the elapsed time as a whole line.
  void FlashProgress(double now);
  // Blanks a waiting line, so that what comes next starts a clean line.
  void CloseLine();

 private:
  void Whole(const std::string& text);
  std::string Current(double now) const;
  unsigned ScreenColumns() const;

  StatusMode mode_;
  std::string line_end_;
  Sink sink_;
  Columns columns_;
  RunStep step_ = RunStep::kSearching;
  unsigned attempt_ = 0;
  unsigned attempts_ = 0;
  double step_start_ = 0;
  // The last status written, whole or on the open line, so that a refresh
  // that would show the same writes nothing.
  std::string last_written_;
  // What the open line shows, as cut to the screen; empty when no line is open.
  std::string open_line_;
};

// The run's own status, on the program's standard error. StartRunStatus
// decides once whether and how to show it; until then, and after
// EndRunStatus, every call does nothing.
void StartRunStatus();
void ShowSearchAttempt(unsigned attempt, unsigned attempts);
void ShowCommandStep(RunStep step);
// Pauses as pause(milliseconds) does; with a status shown, in slices with
// the status refreshed after each.
void PauseShowingTheStatus(unsigned milliseconds, const std::function<void(unsigned)>& pause);
// Before anything is written to standard output.
void CloseStatusLine();
void EndRunStatus();

// While one lives, the flash is shown: the warning and the step, then the
// elapsed time every kFlashProgressSeconds until it is destroyed.
class FlashStatus {
 public:
  FlashStatus();
  ~FlashStatus();
  FlashStatus(const FlashStatus&) = delete;
  FlashStatus& operator=(const FlashStatus&) = delete;
};
