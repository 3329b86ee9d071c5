/*
 * Checks two parsers of an updater's info text with table-driven parameterized tests.
 * ExtractLabelledLine finds a line that holds a label, and EvaluateInfoText turns a whole text
 * into an InfoVerdict. The extraction cases fix four rules: the first non-empty line is skipped,
 * the label must appear in full with its trailing blank, the first match wins, and CR and zero
 * bytes stay part of a line. The verdict cases accept only exact text for the hardware and
 * bootloader lines, in either order.
 */
#include "update_procedure.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One row of the extraction table; status is the expected return, 0 when a line is found and -1
// when none is.
struct ExtractCase {
  const char* name;
  std::string text;
  std::string label;
  int status;
  std::string line;  // expected line; on failure the untouched sentinel
};

// Seeded into the output before each call, so a failing case shows that the call left its output
// unwritten.
const std::string kUntouched = "untouched";

// In label_without_its_blank, the label "Hardware revision: " ends in a blank that the line
// "Hardware revision:" lacks, so nothing matches and the call returns -1.
const ExtractCase kExtractCases[] = {
    {"second_line", "banner\nHardware revision:  84020006\n", "Hardware revision: ", 0,
     "Hardware revision:  84020006"},
    {"first_line_never_examined", "Hardware revision:  84020006\nother\n", "Hardware revision: ",
     -1, kUntouched},
    {"first_non_empty_line_is_the_skipped_one", "\n\nHardware revision: 1\nHardware revision: 2\n",
     "Hardware revision: ", 0, "Hardware revision: 2"},
    {"blank_lines_between", "banner\n\n\n\nx\n\n\nBootloader version: 7\n\n", "Bootloader version: ",
     0, "Bootloader version: 7"},
    {"label_anywhere_in_the_line", "b\n  -> Bootloader version: 9 <-\n", "Bootloader version: ", 0,
     "  -> Bootloader version: 9 <-"},
    {"first_matching_line_wins", "b\nBootloader version: 1\nBootloader version: 2",
     "Bootloader version: ", 0, "Bootloader version: 1"},
    {"last_line_without_newline", "b\nBootloader version: 3", "Bootloader version: ", 0,
     "Bootloader version: 3"},
    {"label_without_its_blank", "b\nHardware revision:\n", "Hardware revision: ", -1, kUntouched},
    {"empty_text", "", "Hardware revision: ", -1, kUntouched},
    {"only_newlines", "\n\n\n", "Hardware revision: ", -1, kUntouched},
    {"single_line", "Hardware revision:  84020006", "Hardware revision: ", -1, kUntouched},
    {"cr_is_part_of_the_line", "b\nBootloader version: 1\r\n", "Bootloader version: ", 0,
     "Bootloader version: 1\r"},
    {"zero_byte_is_an_ordinary_byte", std::string("b\nx\0Bootloader version: 5\n", 26),
     "Bootloader version: ", 0, std::string("x\0Bootloader version: 5", 23)},
};

class ExtractLabelledLineTest : public testing::TestWithParam<ExtractCase> {};

TEST_P(ExtractLabelledLineTest, FindsTheFirstLabelledLineAfterTheFirstLine) {
  const ExtractCase& c = GetParam();
  std::string line = kUntouched;
  EXPECT_EQ(ExtractLabelledLine(c.text, c.label, line), c.status);
  EXPECT_EQ(line, c.line);
}

// Names each instance after its case, so names must stay unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Table, ExtractLabelledLineTest, testing::ValuesIn(kExtractCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct VerdictCase {
  const char* name;
  std::string info;
  InfoVerdict verdict;
};

const std::string kBanner = "Updater 1.0\n";
const std::string kHardware = "Hardware revision:  84020006\n";
const std::string kLatest = "Bootloader version: 1526361203\n";
const std::string kOlder = "Bootloader version: 1400000000\n";

// kUpToDate needs exactly the two-blank hardware line and version 1526361203. Any other version,
// even a larger one or one with a trailing blank, gives kNeedsFlash. A faulty hardware line or a
// missing version gives kUnsupported. A bare "Hardware revision:" lacks the label's blank, so the
// search passes it and finds the full line after it.
const VerdictCase kVerdictCases[] = {
    {"up_to_date", kBanner + kHardware + kLatest, InfoVerdict::kUpToDate},
    {"older_needs_flash", kBanner + kHardware + kOlder, InfoVerdict::kNeedsFlash},
    {"newer_number_still_flashes", kBanner + kHardware + "Bootloader version: 1999999999\n",
     InfoVerdict::kNeedsFlash},
    {"trailing_blank_on_version_flashes", kBanner + kHardware + "Bootloader version: 1526361203 \n",
     InfoVerdict::kNeedsFlash},
    {"bootloader_before_hardware", kBanner + kLatest + kHardware, InfoVerdict::kUpToDate},
    {"blank_lines_everywhere", "\n\n" + kBanner + "\n\n" + kHardware + "\n\n" + kLatest + "\n\n",
     InfoVerdict::kUpToDate},
    {"one_blank_in_hardware_line", kBanner + "Hardware revision: 84020006\n" + kLatest,
     InfoVerdict::kUnsupported},
    {"trailing_blank_on_hardware_line", kBanner + "Hardware revision:  84020006 \n" + kLatest,
     InfoVerdict::kUnsupported},
    {"other_hardware", kBanner + "Hardware revision:  84020007\n" + kLatest,
     InfoVerdict::kUnsupported},
    {"hardware_only_on_first_line", kHardware + kLatest, InfoVerdict::kUnsupported},
    {"hardware_label_without_blank", kBanner + "Hardware revision:\n" + kLatest,
     InfoVerdict::kUnsupported},
    {"label_without_blank_before_the_hardware_line",
     kBanner + "Hardware revision:\n" + kHardware + kLatest, InfoVerdict::kUpToDate},
    {"no_bootloader_label", kBanner + kHardware, InfoVerdict::kUnsupported},
    {"no_labels", "Error", InfoVerdict::kUnsupported},
    {"empty", "", InfoVerdict::kUnsupported},
    {"hardware_line_with_cr", kBanner + "Hardware revision:  84020006\r\n" + kLatest,
     InfoVerdict::kUnsupported},
};

class EvaluateInfoTextTest : public testing::TestWithParam<VerdictCase> {};

TEST_P(EvaluateInfoTextTest, GivesTheVerdict) {
  EXPECT_EQ(EvaluateInfoText(GetParam().info), GetParam().verdict);
}

INSTANTIATE_TEST_SUITE_P(Table, EvaluateInfoTextTest, testing::ValuesIn(kVerdictCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
