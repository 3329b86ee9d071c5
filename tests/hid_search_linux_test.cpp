// The hidraw search over umockdev testbeds; run under umockdev-wrapper, which
// redirects /sys and /dev into each test's testbed.
#include "device_presence.h"
#include "hid_search_linux.h"
#include "hidraw_testbed.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <gtest/gtest.h>
#include <umockdev.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

struct HidIdCase {
  const char* name;
  std::string uevent;
  bool parsed;
  std::uint32_t vendor_id;
  std::uint32_t product_id;
};

// HID_ID is read as bus:vendor:product in hex of either case, the key only at a line start and the
// last line with or without a newline; vendor and product take at most eight digits (nine and ten
// fail), and a trailing blank or a fourth field fails the whole line.
const HidIdCase kHidIdCases[] = {
    {"kernel_format", "DRIVER=hid-generic\nHID_ID=0003:000028DE:00002300\nHID_NAME=x\n", true,
     0x28DE, 0x2300},
    {"lower_case_hex_last_line", "HID_ID=0003:000028de:00002301", true, 0x28DE, 0x2301},
    {"bluetooth_bus", "HID_ID=0005:0000046D:0000B012\n", true, 0x046D, 0xB012},
    {"full_32_bits", "HID_ID=0003:000128DE:00002300\n", true, 0x128DE, 0x2300},
    {"upper_and_mixed_case_hex", "HID_ID=0003:0000FFFF:0000f00F\n", true, 0xFFFF, 0xF00F},
    {"no_hid_id_line", "DRIVER=hid-generic\nHID_NAME=x\n", false, 0, 0},
    {"key_not_at_line_start", "XHID_ID=0003:000028DE:00002300\n", false, 0, 0},
    {"missing_product", "HID_ID=0003:000028DE\n", false, 0, 0},
    {"empty_field", "HID_ID=0003::00002300\n", false, 0, 0},
    {"not_hex", "HID_ID=0003:000028DG:00002300\n", false, 0, 0},
    {"nine_digits", "HID_ID=0003:0000028DE:00002300\n", false, 0, 0},
    {"ten_digits", "HID_ID=0003:0000028DE0:00002300\n", false, 0, 0},
    {"trailing_garbage", "HID_ID=0003:000028DE:00002300:1\n", false, 0, 0},
    {"trailing_blank", "HID_ID=0003:000028DE:00002300 \n", false, 0, 0},
    {"empty", "", false, 0, 0},
};

class ParseHidIdTest : public testing::TestWithParam<HidIdCase> {};

TEST_P(ParseHidIdTest, ReadsBusVendorAndProduct) {
  const HidIdCase& c = GetParam();
  // Both start at 7, so a parse that claims success but leaves them unwritten shows as a wrong
  // value; after a failed parse they are not looked at.
  std::uint32_t vendor = 7, product = 7;
  ASSERT_EQ(ParseHidId(c.uevent, vendor, product), c.parsed);
  if (c.parsed) {
    EXPECT_EQ(vendor, c.vendor_id);
    EXPECT_EQ(product, c.product_id);
    // AttributesMatch must agree with the parse: it takes the parsed IDs and refuses the same
    // vendor with the product one higher, e.g. 0x2300 against 0x2301.
    EXPECT_TRUE(AttributesMatch(c.uevent, c.vendor_id, c.product_id));
    EXPECT_FALSE(AttributesMatch(c.uevent, c.vendor_id, c.product_id + 1));
  } else {
    // An uevent that does not parse matches no IDs at all, checked here against the device's
    // controller IDs.
    EXPECT_FALSE(AttributesMatch(c.uevent, 0x28DE, 0x2300));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ParseHidIdTest, testing::ValuesIn(kHidIdCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct HidDeviceNameCase {
  const char* name;
  bool parsed;
  std::uint32_t vendor_id;
  std::uint32_t product_id;
};

TEST(ParseHidDeviceName, ReadsVendorAndProductFromTheName) {
  // A name is BUS:VENDOR:PRODUCT.INSTANCE: the instance after the dot is needed, the vendor may
  // run to eight hex digits as in 000128DE, and nine digits or a non-hex digit fail.
  const HidDeviceNameCase cases[] = {
      {"0003:28DE:2300.0001", true, 0x28DE, 0x2300},
      {"0005:046d:b012.000A", true, 0x046D, 0xB012},
      {"0003:000128DE:2301.1A2B3", true, 0x128DE, 0x2301},
      {"0003:28DE:2300", false, 0, 0},
      {"0003:28DE.0001", false, 0, 0},
      {"0003:28DG:2300.0001", false, 0, 0},
      {"0003:028DE0000:2300.0001", false, 0, 0},
      {"hidraw0", false, 0, 0},
  };
  for (const HidDeviceNameCase& c : cases) {
    std::uint32_t vendor = 7, product = 7;
    EXPECT_EQ(ParseHidDeviceName(c.name, vendor, product), c.parsed) << c.name;
    if (c.parsed) {
      EXPECT_EQ(vendor, c.vendor_id) << c.name;
      EXPECT_EQ(product, c.product_id) << c.name;
    }
  }
}

TEST(OrderHidrawNodes, SortsByNodeNumberAndDropsOtherEntries) {
  // Only names of hidraw followed by digits stay, ordered by their number, so hidraw2 comes before
  // hidraw10 where a sort by name would put it after.
  EXPECT_EQ(OrderHidrawNodes({".", "hidraw10", "..", "hidraw2", "hidraw", "hidrawx", "hidraw0"}),
            (std::vector<std::string>{"hidraw0", "hidraw2", "hidraw10"}));
}

// Descriptors the search could leak: files, folders and device nodes. The
// eventfds, sockets and pty masters that umockdev's own threads open, at
// times of their choosing, are left out.
int OpenDescriptorCount() {
  // Each /proc/self/fd entry is read as a link; the dot entries and links that cannot be read are
  // not counted.
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      char target[256] = {};
      const std::string link = std::string("/proc/self/fd/") + entry->d_name;
      if (readlink(link.c_str(), target, sizeof target - 1) < 0) continue;
      const std::string what = target;
      if (what.rfind("anon_inode:", 0) == 0 || what.rfind("socket:", 0) == 0 ||
          what == "/dev/ptmx") {
        continue;
      }
      ++count;
    }
    closedir(dir);
  }
  return count;
}

class HidrawSearchTest : public testing::Test {
 protected:
  void SetUp() override {
    // The testbed is made before the check, so TearDown has one to release even when the check
    // stops the test.
    testbed_ = umockdev_testbed_new();
    ASSERT_TRUE(umockdev_in_mock_environment()) << "run this test under umockdev-wrapper";
  }
  void TearDown() override { g_object_unref(testbed_); }

  void Add(const std::vector<EmulatedHidraw>& devices) {
    // Each call adds to the same testbed, so devices from earlier calls stay and a later search
    // sees them all.
    GError* error = nullptr;
    ASSERT_TRUE(umockdev_testbed_add_from_string(testbed_, DescribeHidraws(devices).c_str(), &error))
        << (error ? error->message : "");
  }

  std::string SysfsPath(const std::string& path) {
    // The root directory is handed over as a new string that we must free.
    gchar* root = umockdev_testbed_get_root_dir(testbed_);
    // The path names the file under the testbed root behind an emulated /sys or /dev path, which
    // the test can change or watch directly.
    std::string full = std::string(root) + path;
    g_free(root);
    return full;
  }

  UMockdevTestbed* testbed_ = nullptr;
};

TEST_F(HidrawSearchTest, NoHidrawNodeAtAll) {
  // With an argument of 0 the mode searches stay quiet; ReportsAbsenceOnlyWhenAsked shows what a
  // nonzero one prints.
  EXPECT_FALSE(FindHidDevice(kVendorId, kControllerProductId));
  EXPECT_FALSE(DetectControllerMode(0));
  EXPECT_FALSE(DetectBootloaderMode(0));
}

TEST_F(HidrawSearchTest, FindsEachModeByItsProductId) {
  // The fields are node number, vendor and product; the other maker's mouse-like device on hidraw0
  // does not stop the search reaching hidraw1.
  Add({{0, 0x046D, 0xC52B}, {1, 0x28DE, 0x2300}});
  EXPECT_TRUE(DetectControllerMode(0));
  EXPECT_FALSE(DetectBootloaderMode(0));
  Add({{2, 0x28DE, 0x2301}});
  EXPECT_TRUE(DetectBootloaderMode(0));
}

TEST_F(HidrawSearchTest, SameVendorOtherProductMatchesNeitherMode) {
  // A match needs both IDs: the same vendor with other products, and another vendor with the
  // controller's product, all fail.
  Add({{0, kVendorId, 0x2302}, {1, kVendorId, 0x1142}, {2, 0x28DF, kControllerProductId}});
  EXPECT_FALSE(DetectControllerMode(0));
  EXPECT_FALSE(DetectBootloaderMode(0));
}

TEST_F(HidrawSearchTest, MatchingNodeThatCannotBeOpenedCountsAsAbsent) {
  EmulatedHidraw gone{0, kVendorId, kBootloaderProductId};
  // The node exists in sysfs only, with nothing under /dev to open.
  gone.has_dev_node = false;
  Add({gone});
  EXPECT_FALSE(DetectBootloaderMode(0));

  Add({{5, kVendorId, kBootloaderProductId}});
  EXPECT_TRUE(DetectBootloaderMode(0)) << "the search goes on past a node it cannot open";
}

// While it lives, this thread runs without the capabilities that let root
// ignore file modes, so a node's mode decides the open as it does for a user.
class FileModesApply {
 public:
  FileModesApply() {
    // The current sets are read into saved_; the two DAC capabilities are cleared from the
    // effective set of the first word, where both their numbers fall, and applied_ stays true only
    // if both calls succeeded, so the destructor restores only what it changed.
    applied_ = syscall(SYS_capget, &header_, saved_) == 0;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    applied_ = applied_ && syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~FileModesApply() {
    if (applied_) syscall(SYS_capset, &header_, saved_);
  }
  bool applied() const { return applied_; }

 private:
  // Version 3 of the interface takes two data words, hence the arrays of two; a pid of 0 names the
  // calling thread.
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2] = {};
  bool applied_ = false;
};

TEST_F(HidrawSearchTest, MatchingNodeThatOpensOnlyOneWayCountsAsAbsent) {
  Add({{0, kVendorId, kControllerProductId}});
  // The emulated node is a link to a terminal that umockdev made; chmod
  // follows the link.
  const std::string node = SysfsPath("/dev/hidraw0");
  const struct {
    mode_t mode;
    bool found;
  } cases[] = {{0444, false}, {0222, false}, {0600, true}};
  for (const auto& c : cases) {
    ASSERT_EQ(chmod(node.c_str(), c.mode), 0);
    // Made inside the loop so that each chmod runs with the capabilities still held, and each case
    // drops and restores them.
    FileModesApply modes;
    ASSERT_TRUE(modes.applied());
    EXPECT_EQ(DetectControllerMode(0), c.found) << "mode " << std::oct << c.mode;
  }
}

// A node of the device that this user may not open is remembered for the
// person, by its path, and forgotten by the next search; one that is gone,
// or that belongs to another maker or product, never is.
TEST_F(HidrawSearchTest, RemembersOnlyTheDevicesNodeThatThisUserMayNotOpen) {
  EmulatedHidraw gone{0, kVendorId, kBootloaderProductId};
  gone.has_dev_node = false;
  Add({gone, {1, 0x28DF, kControllerProductId}, {2, kVendorId, 0x2302},
       {3, kVendorId, kControllerProductId}});
  for (const char* node : {"/dev/hidraw1", "/dev/hidraw2", "/dev/hidraw3"}) {
    ASSERT_EQ(chmod(SysfsPath(node).c_str(), 0), 0) << node;
  }
  FileModesApply modes;
  ASSERT_TRUE(modes.applied());
  // The format holds one %s, which the search fills with the refused node's path; only hidraw3 is
  // the device's controller node that exists and is refused.
  std::string expected = kNodeNotOpenedNoticeFormat;
  expected.replace(expected.find("%s"), 2, "/dev/hidraw3");
  EXPECT_FALSE(DetectControllerMode(0));
  EXPECT_EQ(DeviceNotOpenedNotice(), expected);
  EXPECT_FALSE(DetectBootloaderMode(0));
  // Each search clears the notice before it looks, so a miss for another reason leaves it empty.
  EXPECT_EQ(DeviceNotOpenedNotice(), "") << "a node that is gone";
  EXPECT_FALSE(FindHidDevice(0x28DF, kControllerProductId));
  EXPECT_EQ(DeviceNotOpenedNotice(), "") << "another maker's node";
  EXPECT_FALSE(FindHidDevice(kVendorId, 0x2302));
  EXPECT_EQ(DeviceNotOpenedNotice(), "") << "another product's node";
}

TEST_F(HidrawSearchTest, MalformedUeventDoesNotMatch) {
  EmulatedHidraw malformed{0, kVendorId, kControllerProductId};
  malformed.hid_id_line = "HID_ID=0003:000028DE";
  Add({malformed});
  EXPECT_FALSE(DetectControllerMode(0));
}

TEST_F(HidrawSearchTest, OpensOnlyMatchingNodesAndStopsAtTheFirstInNodeOrder) {
  // hidraw10 lists before hidraw9 by name; node order puts 9 first. The
  // opens are seen on the testbed's files behind the emulated /dev nodes.
  Add({{2, 0x046D, 0xC52B}, {10, kVendorId, kControllerProductId},
       {9, kVendorId, kControllerProductId}});
  // Non-blocking, so the read after the search returns at once when no open was seen, giving an
  // empty list instead of waiting.
  const int watcher = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watcher, 0);
  const int other = inotify_add_watch(watcher, SysfsPath("/dev/hidraw2").c_str(), IN_OPEN);
  const int first = inotify_add_watch(watcher, SysfsPath("/dev/hidraw9").c_str(), IN_OPEN);
  const int second = inotify_add_watch(watcher, SysfsPath("/dev/hidraw10").c_str(), IN_OPEN);
  ASSERT_TRUE(other >= 0 && first >= 0 && second >= 0);

  EXPECT_TRUE(DetectControllerMode(0));

  std::vector<int> opened;
  alignas(inotify_event) char events[4096];
  const ssize_t got = read(watcher, events, sizeof events);
  for (ssize_t pos = 0; pos < got;) {
    const auto* event = reinterpret_cast<const inotify_event*>(events + pos);
    opened.push_back(event->wd);
    pos += sizeof(inotify_event) + event->len;
  }
  close(watcher);
  // Exactly one open, of hidraw9: hidraw2's IDs do not match so it is never opened, and the search
  // stops before reaching hidraw10.
  EXPECT_EQ(opened, std::vector<int>{first});
}

TEST_F(HidrawSearchTest, ReportsAbsenceOnlyWhenAsked) {
  testing::internal::CaptureStdout();
  EXPECT_FALSE(DetectControllerMode(0));
  EXPECT_FALSE(DetectBootloaderMode(0));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  testing::internal::CaptureStdout();
  EXPECT_FALSE(DetectControllerMode(1));
  // A nonzero argument prints this line when the device is absent, whether 1 or 0x80; a found
  // device prints nothing.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Korrind (2018) only.\n");

  testing::internal::CaptureStdout();
  EXPECT_FALSE(DetectBootloaderMode(0x80));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Korrind (2018) only.\n");

  Add({{0, kVendorId, kControllerProductId}});
  testing::internal::CaptureStdout();
  EXPECT_TRUE(DetectControllerMode(1));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(HidrawSearchTest, SeesTheDeviceChangeModeBetweenSearches) {
  Add({{0, kVendorId, kControllerProductId}});
  EXPECT_TRUE(DetectControllerMode(0));
  const std::string uevent =
      SysfsPath("/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/0003:28DE:2300.0001/uevent");
  // Only the uevent's IDs change, on the same node: the next searches read the file afresh rather
  // than keep the first result.
  ASSERT_TRUE(g_file_set_contents(uevent.c_str(), "HID_ID=0003:000028DE:00002301\n", -1, nullptr));
  EXPECT_FALSE(DetectControllerMode(0));
  EXPECT_TRUE(DetectBootloaderMode(0));
}

TEST_F(HidrawSearchTest, ManySearchesLeaveNoDescriptorOpen) {
  Add({{0, 0x046D, 0xC52B}, {1, kVendorId, kControllerProductId}});
  // Counted after the testbed is filled, so only what the searches themselves open or leave open
  // can change the count.
  const int before = OpenDescriptorCount();
  // 10,000 searches: one that finds and opens the device, one that misses.
  for (int i = 0; i < 5000; ++i) {
    ASSERT_TRUE(DetectControllerMode(0));
    ASSERT_FALSE(DetectBootloaderMode(0));
  }
  // A search that found and opened the device, or one that missed, must close all it opened; one
  // leaked descriptor per search would show here as thousands more.
  EXPECT_EQ(OpenDescriptorCount(), before);
}

}  // namespace
