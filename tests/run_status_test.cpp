#include "run_status.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace {

// A screen as a terminal keeps it: CR to the line's start, BS one back, LF
// to the next line's start (as a terminal's output processing makes it),
// anything else written over what the cursor stands on. With a width, a
// character written past the last column wraps onto a row of its own.
struct Screen {
  std::vector<std::string> lines{""};
  std::size_t column = 0;
  std::size_t width = 0;  // 0: no edge

  void Put(const std::string& bytes) {
    for (const char c : bytes) {
      if (width != 0 && column >= width && c != '\r' && c != '\n' && c != '\b') {
        lines.emplace_back();
        column = 0;
      }
      std::string& line = lines.back();
      if (c == '\r') {
        column = 0;
      } else if (c == '\n') {
        lines.emplace_back();
        column = 0;
      } else if (c == '\b') {
        if (column > 0) --column;
      } else {
        if (line.size() <= column) line.resize(column + 1, ' ');
        line[column++] = c;
      }
    }
  }
  // The lines as read, without the blanks a cleared line keeps.
  std::vector<std::string> Read() const {
    std::vector<std::string> read;
    for (std::string line : lines) {
      line.erase(line.find_last_not_of(' ') + 1);
      read.push_back(line);
    }
    return read;
  }
};

TEST(RunStatusText, NamesTheStepItsAttemptAndTheElapsedSeconds) {
  const struct {
    RunStep step;
    unsigned attempt, attempts, seconds;
    const char* text;
  } cases[] = {
      {RunStep::kSearching, 2, 5, 1, "Searching for the device (attempt 2 of 5) (1 s)"},
      {RunStep::kEnteringBootloader, 0, 0, 0, "Waiting for bootloader mode (0 s)"},
      {RunStep::kReadingVersions, 0, 0, 3, "Reading the versions (3 s)"},
      {RunStep::kResumingController, 0, 0, 59, "Waiting for controller mode (59 s)"},
      {RunStep::kFlashing, 0, 0, 4294967295U, "Flashing the bootloader (4294967295 s)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WithElapsed(StepText(c.step, c.attempt, c.attempts), c.seconds), c.text);
  }
}

TEST(RunStatusText, RewritingALineLeavesExactlyTheNewTextWithTheCursorAtItsEnd) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "Waiting (1 s)"},
      {"Waiting (9 s)", "Waiting (10 s)"},
      {"Searching for the device (attempt 5 of 5) (4 s)", "Short"},
      {"Same length", "Same-length"},
  };
  for (const auto& [shown, next] : cases) {
    Screen screen;
    screen.Put(shown);
    screen.Put(RewriteLine(shown, next));
    EXPECT_EQ(screen.Read(), std::vector<std::string>{next}) << shown;
    EXPECT_EQ(screen.column, next.size()) << shown;
    screen.Put(ClearLine(next));
    EXPECT_EQ(screen.Read(), std::vector<std::string>{""}) << shown;
    EXPECT_EQ(screen.column, 0U) << shown;
  }
}

// A terminal narrowed while the line is open: neither the rewrite nor the
// clearing may write past the new width's last column, so no row wraps out of
// a carriage return's reach. The old text beyond the new width is the
// terminal's to keep or drop.
TEST(StatusScreen, ATerminalNarrowedUnderAnOpenLineNeverWraps) {
  Screen terminal;
  unsigned columns = 80;
  StatusScreen screen(
      StatusMode::kRewrite, "\n", [&](const std::string& bytes, bool) { terminal.Put(bytes); },
      [&] { return columns; });
  screen.SearchAttempt(1, 5, 0.0);
  const std::string wide = terminal.Read().back();
  ASSERT_EQ(wide, "Searching for the device (attempt 1 of 5) (0 s)");
  struct Narrowing {
    unsigned columns;
    double now;
    const char* shown;
  } narrowings[] = {
      {30, 1.0, "Searching for the device (att"},
      {12, 2.0, "Searching f"},
  };
  for (const Narrowing& n : narrowings) {
    columns = n.columns;
    // What the terminal kept of the old row is cut at its new edge.
    terminal.lines.back().resize(std::min<std::size_t>(terminal.lines.back().size(), n.columns));
    terminal.column = std::min<std::size_t>(terminal.column, n.columns);
    terminal.width = n.columns;
    screen.Refresh(n.now);
    // One row, the new text in all of it but the last column, never written.
    ASSERT_EQ(terminal.lines.size(), 1U) << n.columns;
    EXPECT_EQ(terminal.lines[0].substr(0, n.columns - 1), n.shown);
    EXPECT_LT(terminal.column, n.columns);
  }
  columns = 8;
  terminal.lines.back().resize(8);
  terminal.column = std::min<std::size_t>(terminal.column, 8);
  terminal.width = 8;
  screen.CloseLine();
  // Blank as far as a write may reach: the last column is never written.
  ASSERT_EQ(terminal.lines.size(), 1U);
  EXPECT_EQ(terminal.lines[0].substr(0, 7), std::string(7, ' '));
  EXPECT_EQ(terminal.column, 0U);
}

struct Write {
  std::string bytes;
  bool leaves_line_open;
};

// One run's steps as the workflow gives them, with a poll's refreshes.
void ScriptedRun(StatusScreen& screen) {
  screen.SearchAttempt(1, 5, 100.0);
  screen.Refresh(100.5);
  screen.Refresh(101.0);
  screen.SearchAttempt(2, 5, 101.1);
  screen.CommandStep(RunStep::kEnteringBootloader, 102.0);
  screen.Refresh(102.3);
  screen.Refresh(103.2);
  screen.Refresh(103.4);  // the same second: nothing new to show
  screen.CommandStep(RunStep::kReadingVersions, 104.0);
  screen.CommandStep(RunStep::kResumingController, 104.5);
  screen.Refresh(106.0);
  screen.CloseLine();
  screen.FlashStarts(107.0);
  screen.FlashProgress(117.2);
  screen.FlashProgress(127.9);
  screen.CloseLine();
}

struct ModeCase {
  const char* name;
  StatusMode mode;
  const char* line_end;
  std::vector<std::string> screen;  // as read after the run
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class StatusScreenTest : public testing::TestWithParam<ModeCase> {};

TEST_P(StatusScreenTest, LeavesWholeLinesAndNoStatusForWhatComesNext) {
  const ModeCase& c = GetParam();
  std::vector<Write> writes;
  StatusScreen screen(c.mode, c.line_end, [&](const std::string& bytes, bool open) {
    writes.push_back({bytes, open});
  });
  ScriptedRun(screen);

  Screen terminal;
  const std::string line_end = c.line_end;
  for (const Write& write : writes) {
    ASSERT_FALSE(write.bytes.empty());
    const bool ends_line =
        write.bytes.size() >= line_end.size() &&
        write.bytes.compare(write.bytes.size() - line_end.size(), line_end.size(), line_end) == 0;
    // What leaves the cursor mid-line says so, for a notice to end the line.
    const bool at_line_start = ends_line || write.bytes.back() == '\r';
    EXPECT_EQ(write.leaves_line_open, !at_line_start) << testing::PrintToString(write.bytes);
    if (c.mode == StatusMode::kWholeLines) {
      // No cursor movement: every write one line, and only lines.
      EXPECT_TRUE(ends_line) << testing::PrintToString(write.bytes);
      const std::string body = write.bytes.substr(0, write.bytes.size() - line_end.size());
      EXPECT_EQ(body.find_first_of("\r\n\b"), std::string::npos)
          << testing::PrintToString(write.bytes);
    }
    // A line that starts while a command may be writing is written whole.
    terminal.Put(write.bytes);
  }
  EXPECT_EQ(terminal.Read(), c.screen);
  // The run's result will start at the start of an empty line.
  EXPECT_EQ(terminal.column, 0U);
}

const std::string kWarning = kKeepPluggedInWarning;

INSTANTIATE_TEST_SUITE_P(
    Modes, StatusScreenTest,
    testing::Values(
        ModeCase{"rewrite",
                 StatusMode::kRewrite,
                 "\n",
                 {"Waiting for bootloader mode", "Reading the versions",
                  "Waiting for controller mode", kWarning, "Flashing the bootloader",
                  "Flashing the bootloader (10 s)", "Flashing the bootloader (20 s)", ""}},
        ModeCase{"rewrite_crlf",
                 StatusMode::kRewrite,
                 "\r\n",
                 {"Waiting for bootloader mode", "Reading the versions",
                  "Waiting for controller mode", kWarning, "Flashing the bootloader",
                  "Flashing the bootloader (10 s)", "Flashing the bootloader (20 s)", ""}},
        ModeCase{"whole_lines",
                 StatusMode::kWholeLines,
                 "\n",
                 {"Searching for the device (attempt 1 of 5) (0 s)",
                  "Searching for the device (attempt 1 of 5) (1 s)",
                  "Searching for the device (attempt 2 of 5) (1 s)", "Waiting for bootloader mode",
                  "Waiting for bootloader mode (0 s)", "Waiting for bootloader mode (1 s)",
                  "Reading the versions", "Waiting for controller mode",
                  "Waiting for controller mode (1 s)", kWarning, "Flashing the bootloader",
                  "Flashing the bootloader (10 s)", "Flashing the bootloader (20 s)", ""}},
        ModeCase{"off", StatusMode::kOff, "\n", {""}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StatusScreen, ARewrittenLineMovesEverySecondOfAWait) {
  std::vector<std::string> shown;
  StatusScreen screen(StatusMode::kRewrite, "\n", [&](const std::string& bytes, bool) {
    Screen line;
    line.Put(bytes);
    shown.push_back(line.Read().back());
  });
  screen.CommandStep(RunStep::kEnteringBootloader, 0.0);
  shown.clear();
  for (double now = 0.25; now <= 3.0; now += 0.25) screen.Refresh(now);
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "Waiting for bootloader mode (0 s)", "Waiting for bootloader mode (1 s)",
                       "Waiting for bootloader mode (2 s)", "Waiting for bootloader mode (3 s)"}));
}

}  // namespace
