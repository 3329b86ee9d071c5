// The device search over hidraw: every /sys/class/hidraw node, in node order,
// whose parent HID device reports the wanted IDs and whose /dev node opens for
// reading and writing. A node of the device that this user may not open is
// remembered, only to tell the person.
#include "device_presence.h"
#include "hid_search_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

namespace {
constexpr char kHidrawClassDir[] = "/sys/class/hidraw";
constexpr char kHidrawPrefix[] = "hidraw";
constexpr std::string_view kHidIdKey = "HID_ID=";
// A HID device's uevent is a handful of short lines (the kernel holds its
// name, physical path and serial in 128, 64 and 64 bytes), and sysfs renders
// an attribute whole and hands it over in the first read, so one read of this
// size gets all of it.
constexpr std::size_t kUeventBufferSize = 4096;
// "/sys/class/hidraw/" or "/dev/", a node name of at most 15 characters
// (OrderHidrawNodes keeps no longer ones), and "/device/uevent".
constexpr std::size_t kPathBufferSize = 64;
// The `device` link's target: a few "../" and the HID device's name.
constexpr std::size_t kLinkBufferSize = 256;

// Parses 1 to 8 hex digits from text[pos] up to the delimiter; advances pos.
bool ParseHexField(std::string_view text, std::size_t& pos, char delimiter,
                   std::uint32_t& value) {
  std::uint32_t result = 0;
  std::size_t digits = 0;
  for (; pos < text.size() && text[pos] != delimiter; ++pos, ++digits) {
    const char c = text[pos];
    std::uint32_t digit = 0;
    if (c >= '0' && c <= '9') digit = static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<std::uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<std::uint32_t>(c - 'A' + 10);
    else return false;
    if (digits == 8) return false;
    result = (result << 4) | digit;
  }
  if (digits == 0) return false;
  value = result;
  return true;
}

// Reads "BBBB:VVVV:PPPP" from the start of text, the product ending at
// product_end or at the end of the text; leaves pos where the product ended.
bool ParseBusVendorProduct(std::string_view text, char product_end, std::size_t& pos,
                           std::uint32_t& vendor_id, std::uint32_t& product_id) {
  std::uint32_t bus = 0;
  pos = 0;
  if (!ParseHexField(text, pos, ':', bus) || pos++ == text.size()) return false;
  if (!ParseHexField(text, pos, ':', vendor_id) || pos++ == text.size()) return false;
  return ParseHexField(text, pos, product_end, product_id);
}

// Writes "<directory>/<node><suffix>" into path; false if it would not fit.
bool NodePath(char (&path)[kPathBufferSize], const char* directory, const std::string& node,
              const char* suffix) {
  const int length = std::snprintf(path, sizeof path, "%s/%s%s", directory, node.c_str(), suffix);
  return length > 0 && static_cast<std::size_t>(length) < sizeof path;
}

// True only when the node's HID device is named with another vendor ID. The
// kernel names a HID device from its IDs when it adds it, so one readlink,
// with nothing opened, passes over other makers' devices. A link that cannot
// be read or a name of another form proves nothing: the uevent decides.
bool NamedForOtherVendor(const std::string& node, std::uint32_t vendor_id) {
  char path[kPathBufferSize];
  if (!NodePath(path, kHidrawClassDir, node, "/device")) return false;
  char target[kLinkBufferSize];
  const ssize_t length = readlink(path, target, sizeof target);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return false;
  std::string_view name(target, static_cast<std::size_t>(length));
  const std::size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::uint32_t vendor = 0, product = 0;
  return ParseHidDeviceName(name, vendor, product) && vendor != vendor_id;
}

// The number N of "hidrawN", or -1 for any other name.
long HidrawNodeNumber(const std::string& name) {
  const std::size_t prefix = std::strlen(kHidrawPrefix);
  if (name.size() <= prefix || name.compare(0, prefix, kHidrawPrefix) != 0) return -1;
  if (name.size() - prefix > 9) return -1;
  long number = 0;
  for (std::size_t i = prefix; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return -1;
    number = number * 10 + (name[i] - '0');
  }
  return number;
}

// The path of the first node with the device's IDs that the last search
// could not open for want of permission; empty when there was none.
std::string& NodeNotOpened() {
  static std::string path;
  return path;
}

bool AreTheDevicesIds(std::uint32_t vendor_id, std::uint32_t product_id) {
  return vendor_id == kVendorId &&
         (product_id == kControllerProductId || product_id == kBootloaderProductId);
}

// The IDs come from sysfs, which needs no handle, so only a node whose IDs
// match is opened: the search never touches other programs' devices. The
// IDs are those of the uevent's HID_ID line, which the kernel writes from
// the device as it is now; it is read with one open, read and close, in
// buffers on the stack, for every node not named for another maker. A node
// of the device that this user may not open goes into not_opened, when that
// is still empty, for the person to be told; it is a miss all the same.
bool InterfaceMatches(const std::string& node, std::uint32_t vendor_id, std::uint32_t product_id,
                      std::string& not_opened) {
  if (NamedForOtherVendor(node, vendor_id)) return false;
  char path[kPathBufferSize];
  if (!NodePath(path, kHidrawClassDir, node, "/device/uevent")) return false;
  const int uevent_fd = open(path, O_RDONLY | O_CLOEXEC);
  if (uevent_fd < 0) return false;
  char uevent[kUeventBufferSize];
  const ssize_t length = read(uevent_fd, uevent, sizeof uevent);
  close(uevent_fd);
  if (length <= 0) return false;
  if (!AttributesMatch(std::string_view(uevent, static_cast<std::size_t>(length)), vendor_id,
                       product_id)) {
    return false;
  }
  if (!NodePath(path, "/dev", node, "")) return false;
  const int fd = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const bool refused = errno == EACCES || errno == EPERM;
    if (refused && not_opened.empty() && AreTheDevicesIds(vendor_id, product_id)) {
      not_opened = path;
    }
    return false;
  }
  close(fd);
  return true;
}

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
}  // namespace

bool ParseHidId(std::string_view uevent_text, std::uint32_t& vendor_id,
                std::uint32_t& product_id) {
  std::size_t line = 0;
  while (line < uevent_text.size()) {
    std::size_t line_end = uevent_text.find('\n', line);
    if (line_end == std::string_view::npos) line_end = uevent_text.size();
    if (uevent_text.compare(line, kHidIdKey.size(), kHidIdKey) == 0) {
      const std::string_view fields =
          uevent_text.substr(line + kHidIdKey.size(), line_end - line - kHidIdKey.size());
      std::size_t pos = 0;
      std::uint32_t vendor = 0, product = 0;
      // The first HID_ID line decides, and the product is its last field.
      if (!ParseBusVendorProduct(fields, ':', pos, vendor, product) || pos != fields.size()) {
        return false;
      }
      vendor_id = vendor;
      product_id = product;
      return true;
    }
    line = line_end + 1;
  }
  return false;
}

bool AttributesMatch(std::string_view uevent_text, std::uint32_t vendor_id,
                     std::uint32_t product_id) {
  std::uint32_t vendor = 0, product = 0;
  return ParseHidId(uevent_text, vendor, product) && vendor == vendor_id && product == product_id;
}

bool ParseHidDeviceName(std::string_view name, std::uint32_t& vendor_id,
                        std::uint32_t& product_id) {
  std::size_t pos = 0;
  std::uint32_t vendor = 0, product = 0;
  // A sequence number must follow the product.
  if (!ParseBusVendorProduct(name, '.', pos, vendor, product) || pos == name.size()) return false;
  vendor_id = vendor;
  product_id = product;
  return true;
}

std::vector<std::string> OrderHidrawNodes(std::vector<std::string> names) {
  names.erase(std::remove_if(names.begin(), names.end(),
                             [](const std::string& name) { return HidrawNodeNumber(name) < 0; }),
              names.end());
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return HidrawNodeNumber(a) < HidrawNodeNumber(b);
  });
  return names;
}

bool FindHidDevice(std::uint32_t vendor_id, std::uint32_t product_id) {
  std::string& not_opened = NodeNotOpened();
  not_opened.clear();
  std::unique_ptr<DIR, DirCloser> dir(opendir(kHidrawClassDir));
  if (!dir) return false;
  std::vector<std::string> names;
  // readdir_r is deprecated; readdir is safe on a stream that no other thread uses.
  // cppcheck-suppress readdirCalled
  while (const dirent* entry = readdir(dir.get())) names.emplace_back(entry->d_name);
  const std::vector<std::string> nodes = OrderHidrawNodes(std::move(names));
  return std::any_of(nodes.begin(), nodes.end(), [&](const std::string& node) {
    return InterfaceMatches(node, vendor_id, product_id, not_opened);
  });
}

std::string DeviceNotOpenedNotice() {
  const std::string& node = NodeNotOpened();
  if (node.empty()) return {};
  std::string notice = kNodeNotOpenedNoticeFormat;
  notice.replace(notice.find("%s"), 2, node);
  return notice;
}

void PauseMilliseconds(unsigned milliseconds) {
  timespec remaining{static_cast<time_t>(milliseconds / 1000),
                     static_cast<long>(milliseconds % 1000) * 1000000L};
  // A signal must not cut the pause short: the wait is part of the contract.
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}
