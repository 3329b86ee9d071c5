/*
 * Tests PollUntilPresent with a scripted detector and a recording pause, and tests
 * PauseMilliseconds against a real clock. Every given attempt searches quietly, even after the
 * device is found. Each absent search is followed by a 1000 ms pause, the last one included. Only
 * the last attempt decides the result: 0 when it finds the device, -1 when it does not or when no
 * attempt is made. On POSIX, a repeating SIGALRM checks that an interrupted pause still lasts its
 * full time.
 */
#include "device_presence.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#if !defined(_WIN32)
#include <signal.h>
#include <sys/time.h>
#endif

namespace {

// A detector that answers from a script of attempts and records the pauses.
struct PollRecord {
  // Counts searches so far; the count doubles as the 1-based attempt number handed to the script.
  int searches = 0;
  std::vector<unsigned> pauses;
  std::vector<int> pause_after_search;
};

int Poll(std::uint8_t attempts, const std::function<bool(int attempt)>& present_at,
         PollRecord& record) {
  return PollUntilPresent(
      attempts,
      [&](std::uint8_t report_absence) {
        EXPECT_EQ(report_absence, 0) << "polling must be quiet";
        return present_at(++record.searches);
      },
      [&](unsigned milliseconds) {
        record.pauses.push_back(milliseconds);
        // Records how many searches came before each pause, so a test can tell which attempt the
        // pause followed.
        record.pause_after_search.push_back(record.searches);
      });
}

TEST(PollUntilPresent, ZeroAttemptsFailsWithoutSearching) {
  PollRecord record;
  EXPECT_EQ(Poll(0, [](int) { return true; }, record), -1);
  EXPECT_EQ(record.searches, 0);
  EXPECT_TRUE(record.pauses.empty());
}

TEST(PollUntilPresent, PresentFromTheStartMakesAllAttemptsWithoutPausing) {
  PollRecord record;
  EXPECT_EQ(Poll(60, [](int) { return true; }, record), 0);
  EXPECT_EQ(record.searches, 60);
  EXPECT_TRUE(record.pauses.empty());
}

TEST(PollUntilPresent, DeviceAppearingDuringTheTenthPause) {
  PollRecord record;
  EXPECT_EQ(Poll(60, [](int attempt) { return attempt > 10; }, record), 0);
  EXPECT_EQ(record.searches, 60);
  ASSERT_EQ(record.pauses.size(), 10u);
  for (std::size_t i = 0; i < record.pauses.size(); ++i) {
    EXPECT_EQ(record.pauses[i], 1000u);
    EXPECT_EQ(record.pause_after_search[i], static_cast<int>(i) + 1);
  }
}

TEST(PollUntilPresent, AbsentFor255AttemptsPausesAfterEveryOneIncludingTheLast) {
  PollRecord record;
  EXPECT_EQ(Poll(255, [](int) { return false; }, record), -1);
  EXPECT_EQ(record.searches, 255);
  EXPECT_EQ(record.pauses.size(), 255u);
  EXPECT_EQ(record.pause_after_search.back(), 255);
}

TEST(PollUntilPresent, OnlyTheLastAttemptCounts) {
  PollRecord gone;
  EXPECT_EQ(Poll(5, [](int attempt) { return attempt < 5; }, gone), -1);
  EXPECT_EQ(gone.searches, 5);

  // Only attempt 3 is absent here, giving one pause after search 3; the present fifth attempt
  // makes the result 0.
  PollRecord flapping;
  EXPECT_EQ(Poll(5, [](int attempt) { return attempt != 3; }, flapping), 0);
  EXPECT_EQ(flapping.searches, 5);
  EXPECT_EQ(flapping.pause_after_search, std::vector<int>{3});
}

TEST(PauseMilliseconds, WaitsAtLeastTheTimeAsked) {
  const auto start = std::chrono::steady_clock::now();
  PauseMilliseconds(50);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}

#if !defined(_WIN32)
volatile sig_atomic_t g_signals = 0;

// A handler installed without SA_RESTART cuts a sleep short; the pause must
// sleep on for what is left.
TEST(PauseMilliseconds, ResumesAfterASignalInterruptsIt) {
  struct sigaction action = {};
  struct sigaction saved = {};
  action.sa_handler = [](int) { g_signals = g_signals + 1; };
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGALRM, &action, &saved), 0);
  // Fires every 20 ms, so the 200 ms pause is cut short about ten times; the handler has no
  // SA_RESTART flag, so the sleep is not restarted.
  const itimerval every_20_ms = {{0, 20000}, {0, 20000}};
  ASSERT_EQ(setitimer(ITIMER_REAL, &every_20_ms, nullptr), 0);

  const int signals_before = g_signals;
  const auto start = std::chrono::steady_clock::now();
  PauseMilliseconds(200);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const int signals_during = g_signals - signals_before;

  // Timer and handler are restored before the checks, so later tests get no stray SIGALRM.
  const itimerval off = {};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &saved, nullptr);
  EXPECT_GT(signals_during, 0);
  EXPECT_GE(elapsed, std::chrono::milliseconds(200));
}
#endif

}  // namespace
