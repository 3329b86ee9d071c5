// The whole workflow against a scripted search (no devices, no waiting) and
// the stand-in updater tool through the real pipe.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <functional>
#include <string>
#include <vector>

#include "device_presence.h"
#include "fake_hid_search.h"
#include "standin_dir.h"
#include "standin_texts.h"
#include "update_procedure.h"

namespace {


// The device follows the product ID the stand-in last set; the scenario may
// override any single search.
struct Scenario {
  const char* name;
  std::string info;
  std::string flash;
  std::string boot_delay;    // "never": the tool does not change the mode
  std::string resume_delay;
  int missing_from_search;   // from this search on the device is gone (0: never)
  std::string expected_stdout;
  int expected_status;
  std::string expected_calls;
  int expected_searches;
  std::size_t expected_pauses;
};

const Scenario kScenarios[] = {
    {"up_to_date", kInfoBanner + kInfoHardware + kInfoLatest, "", "", "", 0,
     "All have been update to the latest verison.", 0, kQueryCalls, 125, 0},
    {"up_to_date_crlf", "Banner\r\nHardware revision:  84020006\r\nBootloader version: 1526361203\r\n",
     "", "", "", 0, "All have been update to the latest verison.", 0, kQueryCalls, 125, 0},
    {"needs_flash", kInfoBanner + kInfoHardware + kInfoOlder, "Writing 100% of %s %d\nDone", "", "",
     0, "Writing 100% of %s %d\nDone\n", 0, kQueryCalls + kFlashCall, 126, 0},
    {"flash_prints_nothing", kInfoBanner + kInfoHardware + kInfoOlder, "", "", "", 0, "\n", 0,
     kQueryCalls + kFlashCall, 126, 0},
    {"flash_output_ends_in_newline", kInfoBanner + kInfoHardware + kInfoOlder, "Done\n", "", "", 0,
     "Done\n\n", 0, kQueryCalls + kFlashCall, 126, 0},
    {"flash_output_with_zero_byte", kInfoBanner + kInfoHardware + kInfoOlder,
     std::string("a\0b", 3), "", "", 0, std::string("a\0b\n", 4), 0, kQueryCalls + kFlashCall, 126, 0},
    {"newer_version_still_flashes", kInfoBanner + kInfoHardware + "Bootloader version: 1999999999\n",
     "ok", "", "", 0, "ok\n", 0, kQueryCalls + kFlashCall, 126, 0},
    {"unsupported_hardware", kInfoBanner + "Hardware revision:  84020007\n" + kInfoLatest, "", "", "",
     0, "Korrind (2018) only.\n", -1, kQueryCalls, 125, 0},
    {"info_without_labels", "nothing useful\n", "", "", "", 0, "Korrind (2018) only.\n", -1, kQueryCalls,
     125, 0},
    // After the last attempt, one look for the device in bootloader mode.
    {"no_device", "", "", "", "", 1, "Korrind (2018) only.\n", -1, "", 6, 5},
    {"device_gone_on_last_first_attempt", "", "", "", "", 5, "Korrind (2018) only.\n", -1, "", 6, 1},
    {"cannot_change_mode", "", "", "never", "", 0, "Cannot change the mode.\n", -1, "-bw3\n", 65,
     60},
    {"cannot_resume", kInfoBanner + kInfoHardware + kInfoLatest, "", "", "never", 0,
     "Cannot resume the device. Please re-plug USB again.\n", -1, kQueryCalls, 125, 60},
    // Present at the last attempt of the resume poll, gone at the flashing step.
    {"device_gone_at_flashing_step", kInfoBanner + kInfoHardware + kInfoOlder, "", "", "", 126,
     "Korrind (2018) only.\n", -1, kQueryCalls, 126, 0},
};

class WorkflowFixture : public testing::Test {
 protected:
  void SetUp() override {
    PutStandinToolOnPath();
    dir_ = MakeTempFolder("workflow");
    ASSERT_EQ(setenv("STANDIN_DIR", dir_.c_str(), 1), 0);
    TheFakeSearch() = FakeSearch{};
    TheFakeSearch().calls_file = dir_ + "/calls";
  }

  // The device as the stand-in tool left it.
  void FollowStandin(int missing_from_search) {
    TheFakeSearch().present = [this, missing_from_search](std::uint32_t product_id, int search) {
      if (missing_from_search != 0 && search >= missing_from_search) return false;
      std::string product = ReadFile(dir_ + "/product");
      if (product.empty()) product = "2300\n";
      return product == (product_id == kControllerProductId ? "2300\n" : "2301\n");
    };
  }

  std::string dir_;
};

class WorkflowTest : public WorkflowFixture, public testing::WithParamInterface<Scenario> {};

TEST_P(WorkflowTest, PrintsExactlyTheVerdictAndExitStatus) {
  const Scenario& s = GetParam();
  if (!s.info.empty()) WriteFile(dir_ + "/info", s.info);
  WriteFile(dir_ + "/flash", s.flash);
  if (!s.boot_delay.empty()) WriteFile(dir_ + "/boot_delay", s.boot_delay);
  if (!s.resume_delay.empty()) WriteFile(dir_ + "/resume_delay", s.resume_delay);
  FollowStandin(s.missing_from_search);

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int status = RunUpdateProcedure();
  const std::string out = testing::internal::GetCapturedStdout();
  // No notice: none of these starts with the device in bootloader mode.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  EXPECT_EQ(out, s.expected_stdout);
  EXPECT_EQ(status, s.expected_status);
  EXPECT_EQ(ReadFile(dir_ + "/calls"), s.expected_calls);
  EXPECT_EQ(TheFakeSearch().searches, s.expected_searches);
  EXPECT_EQ(TheFakeSearch().pauses, std::vector<unsigned>(s.expected_pauses, kPollIntervalMs));
  // Taken before anything looks at the device, whatever the outcome, and
  // given back after the last search.
  EXPECT_EQ(TheFakeSearch().searches_before_run_lock, 0);
  EXPECT_EQ(TheFakeSearch().searches_at_release, s.expected_searches);
  // Stops are held and sleep kept off from before the first command; before
  // it, a stop ends the run as any program's.
  const int guarded_from = s.expected_calls.empty() ? -1 : 0;
  EXPECT_EQ(TheFakeSearch().calls_when_stops_held, guarded_from);
  EXPECT_EQ(TheFakeSearch().calls_when_sleep_inhibited, guarded_from);
  // Stops are held before the request to logind, which may take a while, and
  // a stop during it is looked for before the switch.
  std::vector<std::string> steps;
  if (!s.expected_calls.empty()) steps = {"hold", "inhibit", "switch"};
  if (s.expected_calls.find(kFlashCall) != std::string::npos) steps.emplace_back("flash");
  EXPECT_EQ(TheFakeSearch().guard_steps, steps);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, WorkflowTest, testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

// A stop once the device is in the tool's hands: before the flash, the device
// is brought back and the run fails without a flash or a verdict; once the
// flash has begun, the flash runs to its end and is shown.
struct StopCase {
  const char* name;
  int stop_at_search;  // just before this search
  int stop_at_calls;   // once this many tool calls are logged
  std::string expected_stdout;
  int expected_status;
  std::string expected_calls;
  int expected_searches;
  bool stop_while_inhibiting;
};

const StopCase kStopCases[] = {
    // While sleep is being held off, before the first switch: nothing is
    // sent to the device, and the run ends at once.
    {"before_the_first_switch", 0, 0, "", -1, "", 5, true},
    // During the wait for bootloader mode: no info query, only the way back.
    {"while_entering_bootloader", 7, 0, "", -1, "-bw3\n-Rw3\n", 125},
    // During the info query: the info is not evaluated.
    {"during_info_query", 0, 2, "", -1, kQueryCalls, 125},
    // During the wait for controller mode.
    {"while_resuming", 100, 0, "", -1, kQueryCalls, 125},
    // At the flashing step's presence test, before the flash started.
    {"at_flashing_step_test", 126, 0, "", -1, kQueryCalls, 126},
    // During the flash: it is let finish and shown, and the run succeeds.
    {"during_flash", 0, 4, "flashed\n", 0, kQueryCalls + kFlashCall, 126},
};

class WorkflowStopTest : public WorkflowFixture, public testing::WithParamInterface<StopCase> {};

TEST_P(WorkflowStopTest, BringsTheDeviceBackOrLetsTheFlashFinish) {
  const StopCase& c = GetParam();
  WriteFile(dir_ + "/info", kInfoBanner + kInfoHardware + kInfoOlder);
  WriteFile(dir_ + "/flash", "flashed");
  FollowStandin(0);
  TheFakeSearch().stop_at_search = c.stop_at_search;
  TheFakeSearch().stop_at_calls = c.stop_at_calls;
  TheFakeSearch().stop_while_inhibiting = c.stop_while_inhibiting;
  testing::internal::CaptureStdout();
  const int status = RunUpdateProcedure();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected_stdout);
  EXPECT_EQ(status, c.expected_status);
  EXPECT_EQ(ReadFile(dir_ + "/calls"), c.expected_calls);
  EXPECT_EQ(TheFakeSearch().searches, c.expected_searches);
  EXPECT_TRUE(TheFakeSearch().stop_requested);
  // Back in controller mode whenever the run ends (never moved: no file).
  const std::string product = ReadFile(dir_ + "/product");
  EXPECT_EQ(product.empty() ? "2300\n" : product, "2300\n");
}

INSTANTIATE_TEST_SUITE_P(Stops, WorkflowStopTest, testing::ValuesIn(kStopCases),
                         [](const auto& info) { return std::string(info.param.name); });

class WorkflowStepTest : public WorkflowFixture {};

TEST_F(WorkflowStepTest, BootloaderShowingUpLateIsWaitedFor) {
  WriteFile(dir_ + "/info", kInfoBanner + kInfoHardware + kInfoLatest);
  // Searches 1-5 find the controller; the bootloader is missing for the
  // first three searches after the switch.
  TheFakeSearch().present = [](std::uint32_t product_id, int search) {
    if (product_id == kBootloaderProductId) return search > 8;
    return search <= 5 || search > 65;
  };
  InfoText info;
  testing::internal::CaptureStdout();
  EXPECT_EQ(QueryDeviceInfo(info), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(info, kInfoBanner + kInfoHardware + kInfoLatest);
  EXPECT_EQ(TheFakeSearch().pauses.size(), 3u);
}

// Left there by a cut run, or in another program's hands: nothing is sent,
// the usual message and status tell the outcome, and the person is told why.
TEST_F(WorkflowStepTest, DeviceFoundOnlyInBootloaderModeIsNamedAndLeftAlone) {
  WriteFile(dir_ + "/product", "2301\n");
  FollowStandin(0);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int status = RunUpdateProcedure();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kFoundInBootloaderModeNotice);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Korrind (2018) only.\n");
  EXPECT_EQ(status, -1);
  EXPECT_EQ(ReadFile(dir_ + "/calls"), "");
  EXPECT_EQ(TheFakeSearch().searches, 6);
  EXPECT_TRUE(TheFakeSearch().guard_steps.empty());
}

// A node of the device that the search saw but could not open: the failed
// step's last search decides, its notice comes once before the usual answer,
// and neither the answer, the status nor the searches change.
struct NotOpenedCase {
  const char* name;
  std::function<bool(std::uint32_t product_id, int search)> present;
  std::function<bool(std::uint32_t product_id, int search)> not_opened;
  std::string expected_stdout;
  int expected_status;
  std::string expected_stderr;
  std::string expected_calls;
  int expected_searches;
};

constexpr std::uint32_t kController = kControllerProductId;
constexpr std::uint32_t kBootloader = kBootloaderProductId;
const std::string kOnly = "Korrind (2018) only.\n";

const NotOpenedCase kNotOpenedCases[] = {
    {"controller_node_refused_at_every_search", [](std::uint32_t, int) { return false; },
     [](std::uint32_t product, int) { return product == kController; }, kOnly, -1,
     FakeNotOpenedNotice(kController, 5), "", 6},
    // Only the last attempt counts, for the notice as for the answer.
    {"refused_before_the_last_search_only", [](std::uint32_t, int) { return false; },
     [](std::uint32_t, int search) { return search < 5; }, kOnly, -1, "", "", 6},
    {"bootloader_node_refused_at_the_last_look", [](std::uint32_t, int) { return false; },
     [](std::uint32_t product, int) { return product == kBootloader; }, kOnly, -1,
     FakeNotOpenedNotice(kBootloader, 6), "", 6},
    {"both_refused_said_once", [](std::uint32_t, int) { return false; },
     [](std::uint32_t, int) { return true; }, kOnly, -1, FakeNotOpenedNotice(kController, 5), "",
     6},
    // The device usable in bootloader mode: its own notice, not this one.
    {"found_in_bootloader_mode", [](std::uint32_t product, int) { return product == kBootloader; },
     [](std::uint32_t product, int) { return product == kController; }, kOnly, -1,
     kFoundInBootloaderModeNotice, "", 6},
    {"refused_then_opened", [](std::uint32_t, int search) { return search != 1; },
     [](std::uint32_t, int search) { return search == 1; },
     "All have been update to the latest verison.", 0, "", kQueryCalls, 125},
    // A rule that covers the controller's product only.
    {"bootloader_node_refused_after_the_switch",
     [](std::uint32_t product, int search) { return product == kController && search <= 5; },
     [](std::uint32_t product, int) { return product == kBootloader; },
     "Cannot change the mode.\n", -1, FakeNotOpenedNotice(kBootloader, 65), "-bw3\n", 65},
    {"controller_node_refused_after_the_switch_back",
     [](std::uint32_t product, int search) { return product == kBootloader || search <= 5; },
     [](std::uint32_t product, int search) { return product == kController && search > 65; },
     "Cannot resume the device. Please re-plug USB again.\n", -1,
     FakeNotOpenedNotice(kController, 125), kQueryCalls, 125},
    {"controller_node_refused_at_the_flashing_step",
     [](std::uint32_t product, int search) { return product == kBootloader || search <= 125; },
     [](std::uint32_t product, int search) { return product == kController && search == 126; },
     kOnly, -1, FakeNotOpenedNotice(kController, 126), kQueryCalls, 126},
};

class WorkflowNotOpenedTest : public WorkflowFixture,
                              public testing::WithParamInterface<NotOpenedCase> {};

TEST_P(WorkflowNotOpenedTest, SaysOnceBeforeTheUnchangedAnswer) {
  const NotOpenedCase& c = GetParam();
  WriteFile(dir_ + "/info", c.expected_status == 0 ? kInfoBanner + kInfoHardware + kInfoLatest
                                                   : kInfoBanner + kInfoHardware + kInfoOlder);
  TheFakeSearch().present = c.present;
  TheFakeSearch().not_opened = c.not_opened;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int status = RunUpdateProcedure();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected_stderr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected_stdout);
  EXPECT_EQ(status, c.expected_status);
  EXPECT_EQ(ReadFile(dir_ + "/calls"), c.expected_calls);
  EXPECT_EQ(TheFakeSearch().searches, c.expected_searches);
}

INSTANTIATE_TEST_SUITE_P(NotOpened, WorkflowNotOpenedTest, testing::ValuesIn(kNotOpenedCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WorkflowStepTest, InfoIsHandedOverEvenWhenTheResumeFails) {
  WriteFile(dir_ + "/info", "the info\n");
  WriteFile(dir_ + "/resume_delay", "never");
  FollowStandin(0);
  InfoText info = "previous";
  testing::internal::CaptureStdout();
  EXPECT_EQ(QueryDeviceInfo(info), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Cannot resume the device. Please re-plug USB again.\n");
  EXPECT_EQ(info, "the info\n");
}

TEST_F(WorkflowStepTest, InfoKeepsItsContentsWhenTheCycleFailsBeforeTheQuery) {
  WriteFile(dir_ + "/boot_delay", "never");
  FollowStandin(0);
  InfoText info = "previous";
  testing::internal::CaptureStdout();
  EXPECT_EQ(QueryDeviceInfo(info), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Cannot change the mode.\n");
  EXPECT_EQ(info, "previous");
}

TEST_F(WorkflowStepTest, FlashThatCannotStartSaysErrorAndFails) {
  FollowStandin(0);
  testing::internal::CaptureStdout();
  // With no descriptor left to take, the pipe cannot be opened.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit none = saved;
  none.rlim_cur = 0;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  const int status = FlashBootloader();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error\n");
  EXPECT_EQ(status, -1);
  EXPECT_EQ(ReadFile(dir_ + "/calls"), "");
}

TEST_F(WorkflowStepTest, ToolThatPrintsErrorIsNotAFailedStart) {
  WriteFile(dir_ + "/flash", "Error");
  FollowStandin(0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(FlashBootloader(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error\n");
  EXPECT_EQ(ReadFile(dir_ + "/calls"), kFlashCall);
}

}  // namespace
