// The built program in a real terminal emulator: tmux runs it in a pane of
// its own, under umockdev-run with the stand-in tool, and its screen is read
// with capture-pane, as a person would see it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hidraw_testbed.h"
#include "run_status.h"
#include "standin_dir.h"
#include "standin_texts.h"
#include "stop_requests.h"
#include "update_procedure.h"

namespace {

const std::string kUpToDate = "All have been update to the latest verison.";

// The lines a poll rewrites in place, which a dumb terminal keeps: a waiting
// step, then its elapsed time as " (N s)". (No std::regex: GCC 12 warns inside
// it under the sanitizers' -O1.)
bool IsWaitingLine(const std::string& line) {
  const std::size_t time_start = line.rfind(" (");
  if (time_start == std::string::npos) return false;
  const std::string time = line.substr(time_start + 2);
  const std::size_t digits = time.find_first_not_of("0123456789");
  if (digits == 0 || digits == std::string::npos || time.substr(digits) != " s)") return false;
  const std::string step = line.substr(0, time_start);
  if (step == "Waiting for bootloader mode" || step == "Waiting for controller mode") return true;
  for (int attempt = 1; attempt <= 5; ++attempt) {
    if (step == "Searching for the device (attempt " + std::to_string(attempt) + " of 5)")
      return true;
  }
  return false;
}

std::string Quote(const std::string& text) { return "'" + text + "'"; }

// Runs a shell command, returning its standard output.
std::string Shell(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
  pclose(pipe);
  return output;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

std::vector<std::string> WithoutWaitingLines(const std::vector<std::string>& lines) {
  std::vector<std::string> kept;
  for (const std::string& line : lines) {
    if (!IsWaitingLine(line)) kept.push_back(line);
  }
  return kept;
}

// The program in a tmux pane (150 columns unless told), in a network
// namespace of its own (its own run lock), with the device attached. The pane
// stays after the program ends, and its exit status goes to the file
// exit_status.
class TerminalRun {
 public:
  // term: the pane's TERM, or empty for tmux's own; stderr_piped: the
  // program's standard error goes through a pipe into the file stderr;
  // preload: a library preloaded into the program alone; product: the
  // device's product ID as the run starts, its mode.
  TerminalRun(const std::string& dir, const std::string& term, bool stderr_piped,
              unsigned columns = 150, const std::string& preload = "",
              std::uint32_t product = 0x2300)
      : socket_(dir + "/tmux.socket") {
    const std::string description = dir + "/testbed.umockdev";
    WriteFile(description, DescribeHidraws({{0, 0x046D, 0xC31C}, {1, 0x28DE, product}}));
    // Added to umockdev's own preload, which the program needs too.
    const std::string started = preload.empty()
                                    ? std::string(PROGRAM_PATH)
                                    : "/bin/sh -c \"LD_PRELOAD=\\\"\\$LD_PRELOAD:" + preload +
                                          "\\\" exec " + PROGRAM_PATH + "\"";
    std::string program = std::string(UNSHARE) + (geteuid() != 0 ? " --map-root-user" : "") +
                          " --net -- " + UMOCKDEV_RUN + " -d " + Quote(description) + " -- " +
                          started;
    // The status is known once the pipe's reader has written all it got.
    program = "{ " + program + "; echo $? > " + Quote(dir + "/status") + "; }";
    if (stderr_piped) {
      program = "{ " + program + " 2>&1 1>&3 | cat > " + Quote(dir + "/stderr") + "; } 3>&1";
    }
    std::string environment = "STANDIN_DIR=" + Quote(dir) + " TERMINAL_SOCKET=" + Quote(socket_);
    if (!term.empty()) environment += " TERM=" + Quote(term);
    const std::string pane = "export " + environment + "; " + program + "; mv " +
                             Quote(dir + "/status") + " " + Quote(dir + "/exit_status") +
                             "; exec sleep 600";
    Shell("tmux -S " + Quote(socket_) + " -f /dev/null new-session -d -x " +
          std::to_string(columns) + " -y 40 " + Quote(pane));
  }
  ~TerminalRun() { Shell("tmux -S " + Quote(socket_) + " kill-server 2>/dev/null"); }
  TerminalRun(const TerminalRun&) = delete;
  TerminalRun& operator=(const TerminalRun&) = delete;

  // What the pane shows; with its history too, for what a resize of the pane
  // scrolled out of sight.
  std::vector<std::string> Screen(bool with_history = false) const {
    return Lines(
        Shell("tmux -S " + Quote(socket_) + " capture-pane -p" + (with_history ? " -S -" : "")));
  }

  // For a hook of the stand-in tool: what its pane shows, into a file.
  static std::string CaptureInHook(const std::string& file) {
    return "tmux -S \"$TERMINAL_SOCKET\" capture-pane -p > \"$dir/" + file + "\"\n";
  }

 private:
  std::string socket_;
};

// Waits, for at most `seconds`, until the file holds a line; its contents.
std::string AwaitFile(const std::string& path, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::string contents;
  while ((contents = ReadFile(path)).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return contents;
}

struct TerminalCase {
  const char* name;
  const char* term;  // empty: tmux's own
  bool stderr_piped;
};

void PrintTo(const TerminalCase& c, std::ostream* os) { *os << c.name; }

class TerminalStatusTest : public testing::TestWithParam<TerminalCase> {
 protected:
  void SetUp() override {
    PutStandinToolOnPath();
    dir_ = MakeTempFolder("terminal");
  }
  std::string dir_;
};

TEST_P(TerminalStatusTest, TheScreenMovesWhileTheRunWaitsAndTheAnswerStandsAlone) {
  const TerminalCase& c = GetParam();
  WriteFile(dir_ + "/info", kInfoBanner + kInfoHardware + kInfoLatest);
  WriteFile(dir_ + "/boot_delay", "4");
  WriteFile(dir_ + "/resume_delay", "2");  // a waiting line open as the answer comes
  const TerminalRun run(dir_, c.term, c.stderr_piped);
  // The waiting line as the screen shows it, seen over the wait.
  std::set<std::string> waiting_seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ReadFile(dir_ + "/exit_status").empty() && std::chrono::steady_clock::now() < deadline) {
    for (const std::string& line : run.Screen()) {
      if (line.rfind(kEnteringBootloaderStatus + std::string(" ("), 0) == 0) {
        waiting_seen.insert(line);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(AwaitFile(dir_ + "/exit_status", 5), "0\n");
  const std::vector<std::string> screen = run.Screen();
  if (c.stderr_piped) {
    EXPECT_TRUE(waiting_seen.empty());
    EXPECT_EQ(screen, std::vector<std::string>{kUpToDate});
    EXPECT_EQ(ReadFile(dir_ + "/stderr"), "");
    return;
  }
  // At least three seconds of a four-second wait, each on screen.
  EXPECT_GE(waiting_seen.size(), 3U) << testing::PrintToString(waiting_seen);
  const std::vector<std::string> steps = {kEnteringBootloaderStatus, kReadingVersionsStatus,
                                          kResumingControllerStatus, kUpToDate};
  EXPECT_EQ(WithoutWaitingLines(screen), steps) << testing::PrintToString(screen);
  if (std::string(c.term) == "dumb") {
    // Whole lines: every second of the wait is still there.
    EXPECT_GE(screen.size(), steps.size() + 3) << testing::PrintToString(screen);
  } else {
    // Rewritten in place, and gone before the answer.
    EXPECT_EQ(screen, steps);
  }
}

TEST_P(TerminalStatusTest, TheFlashShowsTheWarningAndKeepsTheToolsLinesWhole) {
  const TerminalCase& c = GetParam();
  WriteFile(dir_ + "/info", kInfoBanner + kInfoHardware + kInfoOlder);
  WriteFile(dir_ + "/flash", "Writing 100%\r\nDone\r\n");
  // The tool writes a line on standard error as it starts, and another
  // after the status has written its first whole line during the flash.
  const std::string tick = std::string(kFlashingStatus) + " (10 s)";
  const std::string await_tick =
      c.stderr_piped ? ""
                     : "i=0; until tmux -S \"$TERMINAL_SOCKET\" capture-pane -p | grep -qxF '" +
                           tick + "' || [ $i -ge 600 ]; do sleep 0.1; i=$((i + 1)); done\n";
  WriteFile(dir_ + "/on_flash", "echo 'tool: writing block 1' >&2\n" + await_tick +
                                    TerminalRun::CaptureInHook("during_flash") +
                                    "echo 'tool: verified' >&2\nprint_file flash\n");
  const TerminalRun run(dir_, c.term, c.stderr_piped);
  ASSERT_EQ(AwaitFile(dir_ + "/exit_status", 90), "0\n");
  EXPECT_EQ(ReadFile(dir_ + "/calls"), kQueryCalls + kFlashCall);
  const std::vector<std::string> during = Lines(ReadFile(dir_ + "/during_flash"));
  const std::vector<std::string> screen = run.Screen();
  if (c.stderr_piped) {
    EXPECT_EQ(during, std::vector<std::string>{});
    EXPECT_EQ(screen, (std::vector<std::string>{"Writing 100%", "Done"}));
    EXPECT_EQ(ReadFile(dir_ + "/stderr"), "tool: writing block 1\ntool: verified\n");
    return;
  }
  const std::vector<std::string> before_flash = {kEnteringBootloaderStatus, kReadingVersionsStatus,
                                                 kResumingControllerStatus};
  std::vector<std::string> expected_during = before_flash;
  expected_during.insert(expected_during.end(),
                         {kKeepPluggedInWarning, kFlashingStatus, "tool: writing block 1", tick});
  EXPECT_EQ(WithoutWaitingLines(during), expected_during) << testing::PrintToString(during);
  std::vector<std::string> expected_after = expected_during;
  expected_after.insert(expected_after.end(), {"tool: verified", "Writing 100%", "Done"});
  EXPECT_EQ(WithoutWaitingLines(screen), expected_after) << testing::PrintToString(screen);
  if (std::string(c.term) != "dumb") {
    EXPECT_EQ(screen, expected_after);
  }
}

TEST_P(TerminalStatusTest, AStopNoticeStandsOnALineOfItsOwn) {
  const TerminalCase& c = GetParam();
  WriteFile(dir_ + "/info", kInfoBanner + kInfoHardware + kInfoLatest);
  WriteFile(dir_ + "/boot_delay", "4");
  // A ^C to the program while it waits for bootloader mode, once the screen
  // shows the waiting line open (at once when there is no status to show).
  const std::string open_line = c.stderr_piped ? "true"
                                               : "tmux -S \"$TERMINAL_SOCKET\" capture-pane -p | "
                                                 "grep -q '^Waiting for bootloader mode (1 s)'";
  WriteFile(dir_ + "/on_bw3",
            "pid=$$; program=\n"
            "while [ \"$pid\" -gt 1 ]; do\n"
            "  [ \"$(cat /proc/$pid/comm)\" = korrind_bootloa ] && program=$pid\n"
            // The parent: the second field after the name, which may hold blanks.
            "  pid=$(sed 's/.*) //' /proc/$pid/stat | cut -d' ' -f2)\n"
            "done\n"
            "change_mode 2301 boot_delay\n"
            "(i=0; until " +
                open_line +
                " || [ $i -ge 300 ]; do sleep 0.1; i=$((i + 1)); done\n"
                " kill -INT \"$program\") > /dev/null 2>&1 < /dev/null &\n");
  const TerminalRun run(dir_, c.term, c.stderr_piped);
  ASSERT_EQ(AwaitFile(dir_ + "/exit_status", 60), "255\n");
  EXPECT_EQ(ReadFile(dir_ + "/calls"), "-bw3\n-Rw3\n");
  const std::vector<std::string> screen = run.Screen();
  std::string notice = kStopBeforeFlashNotice;
  notice.pop_back();  // its line end
  if (c.stderr_piped) {
    EXPECT_EQ(screen, std::vector<std::string>{});
    EXPECT_EQ(ReadFile(dir_ + "/stderr"), kStopBeforeFlashNotice);
    return;
  }
  const std::vector<std::string> expected = {kEnteringBootloaderStatus, notice,
                                             kResumingControllerStatus};
  EXPECT_EQ(WithoutWaitingLines(screen), expected) << testing::PrintToString(screen);
  if (std::string(c.term) != "dumb") {
    // The waiting line the notice came on stays as it was, ended.
    ASSERT_EQ(screen.size(), 4U) << testing::PrintToString(screen);
    EXPECT_TRUE(IsWaitingLine(screen[1])) << screen[1];
  }
}

TEST_P(TerminalStatusTest, ADeviceInBootloaderModeIsNamedAboveTheAnswerAlone) {
  const TerminalCase& c = GetParam();
  const TerminalRun run(dir_, c.term, c.stderr_piped, 150, "", 0x2301);
  ASSERT_EQ(AwaitFile(dir_ + "/exit_status", 60), "255\n");
  EXPECT_EQ(ReadFile(dir_ + "/calls"), "");
  const std::vector<std::string> screen = run.Screen();
  if (c.stderr_piped) {
    EXPECT_EQ(screen, std::vector<std::string>{"Korrind (2018) only."});
    EXPECT_EQ(ReadFile(dir_ + "/stderr"), kFoundInBootloaderModeNotice);
    return;
  }
  // The notice in the rows of the 150-column pane it fills, then the answer:
  // the search's line is gone, not left ended above them.
  std::string notice = kFoundInBootloaderModeNotice;
  notice.pop_back();  // its line end
  std::vector<std::string> expected;
  for (std::size_t start = 0; start < notice.size(); start += 150) {
    expected.push_back(notice.substr(start, 150));
  }
  expected.emplace_back("Korrind (2018) only.");
  if (std::string(c.term) == "dumb") {
    EXPECT_EQ(WithoutWaitingLines(screen), expected) << testing::PrintToString(screen);
  } else {
    EXPECT_EQ(screen, expected) << testing::PrintToString(screen);
  }
}

// A terminal narrower than the status: the line rewritten in place is cut to
// the pane's width as it is at each write, and leaves no wrapped row behind.
TEST(NarrowTerminalTest, TheWaitingLineIsCutToTheWidthAndLeavesNoRowBehind) {
  const std::string resize = "tmux -S \"$TERMINAL_SOCKET\" resize-window -x ";
  const std::string cut = std::string(kResumingControllerStatus) + " (";  // 29 columns
  const std::vector<std::string> steps = {kEnteringBootloaderStatus, kReadingVersionsStatus,
                                          kResumingControllerStatus};
  std::vector<std::string> wrapped = steps;  // the answer wraps as any text does
  wrapped.insert(wrapped.end(), {kUpToDate.substr(0, 30), kUpToDate.substr(30)});
  std::vector<std::string> whole = steps;
  whole.push_back(kUpToDate);
  const struct {
    const char* name;
    unsigned columns;         // as the run starts
    std::string on_aw3;       // the stand-in's hook while the versions are read
    std::string resume_line;  // the controller mode's waiting line, as it must show
    std::vector<std::string> screen;
    bool blank_rows_ignored;
  } cases[] = {
      {"30 columns", 30, "", cut, wrapped, false},
      // No line is open while the versions are read: the width changes
      // between two waiting lines, and the second must take it.
      {"widened from 30 to 150 during the run", 30, resize + "150\nprint_file info\n",
       "Waiting for controller mode (1 s)", whole, false},
      // tmux rewraps the blanks that cleared a longer line behind a shorter
      // one into a blank row: the terminal's doing, and no status text.
      {"narrowed from 150 to 30 during the run", 150, resize + "30\nprint_file info\n", cut,
       wrapped, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PutStandinToolOnPath();
    const std::string dir = MakeTempFolder("narrow");
    WriteFile(dir + "/info", kInfoBanner + kInfoHardware + kInfoLatest);
    WriteFile(dir + "/boot_delay", "3");
    WriteFile(dir + "/resume_delay", "3");
    if (!c.on_aw3.empty()) WriteFile(dir + "/on_aw3", c.on_aw3);
    const TerminalRun run(dir, "", false, c.columns);
    bool resume_line_seen = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ReadFile(dir + "/exit_status").empty() && std::chrono::steady_clock::now() < deadline) {
      for (const std::string& line : run.Screen()) {
        resume_line_seen = resume_line_seen || line == c.resume_line;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(AwaitFile(dir + "/exit_status", 5), "0\n");
    EXPECT_TRUE(resume_line_seen) << c.resume_line;
    // With what the resize scrolled out of sight.
    std::vector<std::string> screen = run.Screen(true);
    if (c.blank_rows_ignored) {
      std::vector<std::string> shown;
      for (const std::string& row : screen) {
        if (!row.empty()) shown.push_back(row);
      }
      screen = shown;
    }
    EXPECT_EQ(screen, c.screen) << testing::PrintToString(run.Screen(true));
  }
}

// No thread to be had for the flash's elapsed time: the flash runs all the
// same, without it, and the run ends with its answer.
TEST(NoThreadTest, TheFlashGoesOnWithoutItsElapsedTime) {
  PutStandinToolOnPath();
  const std::string dir = MakeTempFolder("no_thread");
  WriteFile(dir + "/info", kInfoBanner + kInfoHardware + kInfoOlder);
  WriteFile(dir + "/flash", "Writing 100%\r\nDone\r\n");
  const TerminalRun run(dir, "", false, 150, NO_THREADS_LIBRARY);
  ASSERT_EQ(AwaitFile(dir + "/exit_status", 90), "0\n");
  EXPECT_EQ(ReadFile(dir + "/calls"), kQueryCalls + kFlashCall);
  const std::vector<std::string> expected = {kEnteringBootloaderStatus,
                                             kReadingVersionsStatus,
                                             kResumingControllerStatus,
                                             kKeepPluggedInWarning,
                                             kFlashingStatus,
                                             "Writing 100%",
                                             "Done"};
  const std::vector<std::string> screen = run.Screen();
  EXPECT_EQ(screen, expected) << testing::PrintToString(screen);
}

const TerminalCase kTerminals[] = {
    {"tmux_terminal", "", false},
    {"dumb_terminal", "dumb", false},
    {"stderr_piped", "", true},
};

INSTANTIATE_TEST_SUITE_P(Terminal, TerminalStatusTest, testing::ValuesIn(kTerminals),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
