#include "run_status.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "terminal.h"

std::string StepText(RunStep step, unsigned attempt, unsigned attempts) {
  switch (step) {
    case RunStep::kSearching: {
      char text[sizeof kSearchingStatus + 20];
      // Room for any two numbers: the text is never cut.
      static_cast<void>(std::snprintf(text, sizeof text, kSearchingStatus, attempt, attempts));
      return text;
    }
    case RunStep::kEnteringBootloader:
      return kEnteringBootloaderStatus;
    case RunStep::kReadingVersions:
      return kReadingVersionsStatus;
    case RunStep::kResumingController:
      return kResumingControllerStatus;
    case RunStep::kFlashing:
      return kFlashingStatus;
  }
  return {};
}

std::string WithElapsed(const std::string& step_text, unsigned seconds) {
  char elapsed[sizeof kElapsedStatus + 10];
  // Room for any number: the text is never cut.
  static_cast<void>(std::snprintf(elapsed, sizeof elapsed, kElapsedStatus, seconds));
  return step_text + elapsed;
}

namespace {
// How much of an open line `shown` a write may reach on a screen `columns`
// wide: all of it, but never the last column.
std::size_t ReachableWidth(const std::string& shown, unsigned columns) {
  if (columns == 0 || shown.size() < columns) return shown.size();
  return columns - 1;
}
}  // namespace

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): what shows, then what is to show
std::string RewriteLine(const std::string& shown, const std::string& next, unsigned columns) {
  // Blanks, not an erase sequence: every terminal and console knows them.
  std::string bytes = "\r" + next;
  const std::size_t reachable = ReachableWidth(shown, columns);
  if (reachable > next.size()) {
    const std::size_t surplus = reachable - next.size();
    bytes.append(surplus, ' ');
    bytes.append(surplus, '\b');
  }
  return bytes;
}

std::string ClearLine(const std::string& shown, unsigned columns) {
  if (shown.empty()) return {};
  return "\r" + std::string(ReachableWidth(shown, columns), ' ') + "\r";
}

std::string FitToColumns(const std::string& text, unsigned columns) {
  if (columns == 0 || text.size() < columns) return text;
  return text.substr(0, columns - 1);
}

StatusScreen::StatusScreen(StatusMode mode, std::string line_end, Sink sink, Columns columns)
    : mode_(mode),
      line_end_(std::move(line_end)),
      sink_(std::move(sink)),
      columns_(std::move(columns)) {}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): an attempt, then the count, as said
void StatusScreen::SearchAttempt(unsigned attempt, unsigned attempts, double now) {
  if (step_ != RunStep::kSearching || attempt <= 1) step_start_ = now;
  step_ = RunStep::kSearching;
  attempt_ = attempt;
  attempts_ = attempts;
  Refresh(now);
}

void StatusScreen::CommandStep(RunStep step, double now) {
  CloseLine();
  step_ = step;
  attempt_ = 0;
  attempts_ = 0;
  step_start_ = now;
  Whole(StepText(step, 0, 0));
}

void StatusScreen::Refresh(double now) {
  if (mode_ == StatusMode::kOff) return;
  std::string text = Current(now);
  if (mode_ == StatusMode::kRewrite) {
    // Read at each write: the terminal may be resized during the run.
    const unsigned columns = ScreenColumns();
    text = FitToColumns(text, columns);
    if (text == last_written_) return;
    sink_(RewriteLine(open_line_, text, columns), true);
    open_line_ = text;
  } else {
    if (text == last_written_) return;
    sink_(text + line_end_, false);
  }
  last_written_ = text;
}

void StatusScreen::FlashStarts(double now) {
  CloseLine();
  Whole(kKeepPluggedInWarning);
  CommandStep(RunStep::kFlashing, now);
}

void StatusScreen::FlashProgress(double now) { Whole(Current(now)); }

void StatusScreen::CloseLine() {
  if (!open_line_.empty()) sink_(ClearLine(open_line_, ScreenColumns()), false);
  open_line_.clear();
  last_written_.clear();
}

void StatusScreen::Whole(const std::string& text) {
  if (mode_ == StatusMode::kOff) return;
  sink_(text + line_end_, false);
  last_written_ = text;
}

unsigned StatusScreen::ScreenColumns() const { return columns_ ? columns_() : 0; }

std::string StatusScreen::Current(double now) const {
  const double elapsed = now > step_start_ ? now - step_start_ : 0;
  return WithElapsed(StepText(step_, attempt_, attempts_), static_cast<unsigned>(elapsed));
}

namespace {
// Shared by the main thread and the flash's ticker; null when no status is
// shown.
std::mutex screen_mutex;
std::unique_ptr<StatusScreen> screen;

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The flash's ticker. It allocates nothing but its lines and takes no lock
// but these and the screen's, so a command started beside it is unaffected.
std::mutex ticker_mutex;
std::condition_variable ticker_wakeup;
bool ticker_stop = false;
std::thread ticker;

void Tick() {
  std::unique_lock<std::mutex> lock(ticker_mutex);
  while (!ticker_wakeup.wait_for(lock, std::chrono::seconds(kFlashProgressSeconds),
                                 [] { return ticker_stop; })) {
    const std::lock_guard<std::mutex> shown(screen_mutex);
    if (screen) screen->FlashProgress(Now());
  }
}
}  // namespace

void StartRunStatus() {
  if (!StandardErrorIsInteractive()) return;
  const StatusMode mode = TerminalRewritesLines() ? StatusMode::kRewrite : StatusMode::kWholeLines;
  const std::lock_guard<std::mutex> lock(screen_mutex);
  screen = std::make_unique<StatusScreen>(mode, StandardErrorLineEnd(), WriteStatusBytes,
                                          StandardErrorColumns);
}

void ShowSearchAttempt(unsigned attempt, unsigned attempts) {
  const std::lock_guard<std::mutex> lock(screen_mutex);
  if (!screen) return;
  screen->SearchAttempt(attempt, attempts, Now());
}

void ShowCommandStep(RunStep step) {
  const std::lock_guard<std::mutex> lock(screen_mutex);
  if (!screen) return;
  screen->CommandStep(step, Now());
}

void PauseShowingTheStatus(unsigned milliseconds, const std::function<void(unsigned)>& pause) {
  {
    const std::lock_guard<std::mutex> lock(screen_mutex);
    if (!screen) {
      pause(milliseconds);  // unseen, the pause is the plain one
      return;
    }
  }
  while (milliseconds > 0) {
    const unsigned slice =
        milliseconds < kRefreshMilliseconds ? milliseconds : kRefreshMilliseconds;
    pause(slice);
    milliseconds -= slice;
    const std::lock_guard<std::mutex> lock(screen_mutex);
    if (screen) screen->Refresh(Now());
  }
}

void CloseStatusLine() {
  const std::lock_guard<std::mutex> lock(screen_mutex);
  if (screen) screen->CloseLine();
}

void EndRunStatus() {
  const std::lock_guard<std::mutex> lock(screen_mutex);
  if (!screen) return;
  screen->CloseLine();
  screen.reset();
}

FlashStatus::FlashStatus() {
  const std::lock_guard<std::mutex> lock(screen_mutex);
  if (!screen) return;
  screen->FlashStarts(Now());
  ticker_stop = false;
  try {
    ticker = std::thread(Tick);
  } catch (const std::system_error&) {
    // No thread to be had (a full pids limit): the flash goes on without its
    // elapsed time; the step and the warning are on screen already.
  }
}

FlashStatus::~FlashStatus() {
  if (!ticker.joinable()) return;
  {
    const std::lock_guard<std::mutex> lock(ticker_mutex);
    ticker_stop = true;
  }
  ticker_wakeup.notify_all();
  ticker.join();
}
