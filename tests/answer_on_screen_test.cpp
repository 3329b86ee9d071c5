/*
 * Checks when the program's answer waits for a key before its console closes, and how long. The
 * table starts from a double-click's console and changes one fact per case, naming each case in
 * any failure. Wait limits are checked as they become milliseconds, clamped below the no-limit
 * value. On Windows, a run without a console must return at once.
 */
#include "answer_on_screen.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#if defined(_WIN32)
#include "answer_on_screen_windows.h"
#endif

namespace {

// One way of starting the program: how it was started, the console facts it gives, and whether the
// answer should then wait for a key.
struct Start {
  const char* how;
  ConsoleFacts facts;
  bool waits;
};

// A double-click's console, which the other starts differ from in one fact.
constexpr ConsoleFacts kDoubleClick{1, true, true, true, true, true};

// Copies the facts with only the process count changed; With(kDoubleClick, 2) is a shell sharing
// the console.
ConsoleFacts With(ConsoleFacts facts, std::uint32_t processes) {
  facts.processes_on_console = processes;
  return facts;
}
// Copies the facts with one flag, named by member pointer, set to value.
ConsoleFacts With(ConsoleFacts facts, bool ConsoleFacts::*fact, bool value) {
  facts.*fact = value;
  return facts;
}

TEST(ConsoleClosesWithProgram, OnlyAConsoleMadeForTheProgramAloneWaits) {
  const Start starts[] = {
      {"double-click in Explorer", kDoubleClick, true},
      {"cmd, PowerShell or a batch file: the shell shares the console", With(kDoubleClick, 2),
       false},
      {"start /b from a batch file run by cmd", With(kDoubleClick, 3), false},
      {"no console, or its process list unreadable", With(kDoubleClick, 0), false},
      // It may have a shown console window of its own, as a double-click's.
      {"a scheduled task run when a user is logged on: started by the Task Scheduler",
       With(kDoubleClick, &ConsoleFacts::parent_is_explorer, false), false},
      {"a scheduled task or service in session 0",
       With(kDoubleClick, &ConsoleFacts::interactive_session, false), false},
      {"standard input redirected", With(kDoubleClick, &ConsoleFacts::input_is_console, false),
       false},
      {"standard output redirected", With(kDoubleClick, &ConsoleFacts::output_is_console, false),
       false},
      {"standard error redirected", With(kDoubleClick, &ConsoleFacts::error_is_console, false),
       false},
      {"nothing known", ConsoleFacts{}, false},
  };
  for (const Start& start : starts) {
    EXPECT_EQ(ConsoleClosesWithProgram(start.facts), start.waits) << start.how;
    // The limit the wait is given, which a test cannot wait out.
    const std::chrono::milliseconds hold = start.waits ? kKeyWaitLimit : std::chrono::minutes(0);
    // A start that does not wait gets a limit of zero; counts are compared so that a failure
    // prints both numbers.
    EXPECT_EQ(AnswerHoldLimit(start.facts).count(), hold.count()) << start.how << ", in ms";
  }
}

TEST(KeyWaitMilliseconds, NeverReachesTheValueThatMeansNoLimit) {
  using std::chrono::milliseconds;
  constexpr std::uint32_t kNoLimit = 0xFFFFFFFFU;
  const struct {
    milliseconds limit;
    std::uint32_t expected;
  } cases[] = {
      {std::chrono::minutes(10), 600000U},
      {milliseconds(1), 1U},
      {milliseconds(0), 0U},
      {milliseconds(-5), 0U},
      {milliseconds(kNoLimit - 1), kNoLimit - 1},
      {milliseconds(kNoLimit), kNoLimit - 1},
      {std::chrono::hours(24 * 365), kNoLimit - 1},
      {milliseconds::max(), kNoLimit - 1},
  };
  // Negative limits become 0, and anything from kNoLimit up, even milliseconds::max(), becomes
  // kNoLimit - 1; ten minutes gives 600000.
  for (const auto& c : cases) {
    EXPECT_EQ(KeyWaitMilliseconds(c.limit), c.expected) << c.limit.count() << " ms";
  }
}

TEST(KeyWaitLimit, EndsAnUnattendedWaitYetLeavesTimeToRead) {
  EXPECT_GE(kKeyWaitLimit, std::chrono::minutes(1));
  EXPECT_LE(kKeyWaitLimit, std::chrono::minutes(30));
}

#if defined(_WIN32)
// The tests run with pipes for their standard handles and, under Wine, no
// console at all.
TEST(KeepAnswerOnScreen, WithoutAConsoleReturnsAtOnce) {
  const ConsoleFacts facts = ReadConsoleFacts();
  EXPECT_FALSE(facts.output_is_console);
  EXPECT_FALSE(ConsoleClosesWithProgram(facts));
  const auto started = std::chrono::steady_clock::now();
  // Under a ten-minute limit, only an immediate kNoConsoleInput lets the 30-second bound below
  // hold.
  EXPECT_EQ(WaitForKeyOnConsole(std::chrono::minutes(10)), KeyWait::kNoConsoleInput);
  KeepAnswerOnScreen();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}
#endif

}  // namespace
