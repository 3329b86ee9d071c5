// Real kernel HID devices for the guest tests, made through /dev/uhid: the
// device (bus USB, vendor 0x28DE) that the stand-in tool moves between
// controller (2300) and bootloader (2301) mode, and a device with other IDs
// that is there all the time. Or, with --other-maker, only another maker's
// devices with the device's two product IDs, which the tests make once, first,
// and keep for the whole boot. It counts the opens and closes of every hidraw
// node it makes, with inotify: uhid's own open events are dropped in bursts.
//
// Usage: uhid_device --request FILE --ack FILE --report FILE [options]
//   --request FILE   written by the stand-in tool: "2300", "2301" or "none";
//                    a change of its contents moves the device at once
//   --start 2300|2301|none  the device at the start (default 2300); with none and
//                    no request, only the devices with other IDs are there
//   --delay-2300 S, --delay-2301 S  seconds between leaving a mode and
//                    appearing in that one
//   --other-maker    make only another maker's devices (28DF:2300, 28DF:2301),
//                    each after the last one's node showed up
//   --vanish-at-open N  the device is destroyed as soon as the Nth open of the
//                    node of its second controller-mode life is seen. Run at a
//                    real-time priority on the program's CPU, this happens
//                    before the program's next step, so its next look finds
//                    the device gone.
//   --ack FILE       "<product> <node>" once a new node is watched, "none" once
//                    the device is gone: a stand-in may wait for it
//   --report FILE    one line per node made, rewritten after every change:
//                    "<product> <node> opens=N closes=N [vanished]", the
//                    product written VVVV:PPPP for another maker's device
// It runs until SIGTERM, then writes the report a last time.
#include <fcntl.h>
#include <getopt.h>
#include <linux/uhid.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr std::uint32_t kVendor = 0x28DE;
constexpr std::uint32_t kOtherProduct = 0x2302;
constexpr std::uint32_t kOtherMaker = 0x28DF;

// Vendor-defined page, 64-byte input and output reports.
constexpr unsigned char kReportDescriptor[] = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,
    0x95, 0x40, 0x09, 0x01, 0x81, 0x02, 0x95, 0x40, 0x09, 0x01, 0x91, 0x02, 0xC0};

volatile sig_atomic_t g_stop = 0;

struct Node {  // one life of a device: one hidraw node
  std::uint32_t vendor;
  std::uint32_t product;
  std::string uniq;
  std::string name;  // hidrawN, once found
  int watch = -1;
  int opens = 0;
  int closes = 0;
  bool vanishes = false;  // the life that --vanish-at-open ends
  bool vanished = false;
};

struct Device {
  int uhid = -1;
  int node = -1;  // index into the nodes, -1 when the device is absent
};

struct State {
  std::vector<Node> nodes;
  Device main;
  Device other;
  Device other_maker_controller;
  Device other_maker_bootloader;
  int inotify = -1;
  std::string request_path, ack_path, report_path;
  std::string last_request;
  double delay_2300 = 0, delay_2301 = 0;
  long vanish_at_open = 0;
  std::uint32_t pending_product = 0;  // to be created at pending_at
  double pending_at = 0;
  int controller_lives = 0;
};

double Now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

// One line of the device log (standard output), with the seconds since start.
void Log(const std::string& line) {
  static const double start = Now();
  std::printf("%8.3f %s\n", Now() - start, line.c_str());
  std::fflush(stdout);
}

std::string ReadText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

void WriteText(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".new";
  { std::ofstream(temporary, std::ios::binary | std::ios::trunc) << text; }
  rename(temporary.c_str(), path.c_str());  // readers never see half a file
}

void WriteReport(const State& state) {
  std::ostringstream report;
  for (const Node& node : state.nodes) {
    char product[16];
    if (node.vendor == kVendor) {
      std::snprintf(product, sizeof product, "%04X", static_cast<unsigned>(node.product));
    } else {
      std::snprintf(product, sizeof product, "%04X:%04X", static_cast<unsigned>(node.vendor),
                    static_cast<unsigned>(node.product));
    }
    report << product << ' ' << (node.name.empty() ? "-" : node.name) << " opens=" << node.opens
           << " closes=" << node.closes << (node.vanished ? " vanished" : "") << '\n';
  }
  WriteText(state.report_path, report.str());
}

bool WriteEvent(int fd, const uhid_event& event) {
  return write(fd, &event, sizeof event) == static_cast<ssize_t>(sizeof event);
}

bool Create(State& state, Device& device, std::uint32_t product,
            std::uint32_t vendor = kVendor) {
  // Unique across runs too: Wine names a device after it, and takes a device
  // that comes back under a name it has seen before for the one it knew.
  Node node{vendor, product,
            "korrind-" + std::to_string(getpid()) + "-" + std::to_string(state.nodes.size()), {}};
  uhid_event event{};
  event.type = UHID_CREATE2;
  std::snprintf(reinterpret_cast<char*>(event.u.create2.name), sizeof event.u.create2.name,
                "Guest test device %04X:%04X", static_cast<unsigned>(vendor),
                static_cast<unsigned>(product));
  std::snprintf(reinterpret_cast<char*>(event.u.create2.uniq), sizeof event.u.create2.uniq, "%s",
                node.uniq.c_str());
  event.u.create2.rd_size = sizeof kReportDescriptor;
  event.u.create2.bus = BUS_USB;
  event.u.create2.vendor = vendor;
  event.u.create2.product = product;
  event.u.create2.version = 0x0100;
  std::memcpy(event.u.create2.rd_data, kReportDescriptor, sizeof kReportDescriptor);
  if (!WriteEvent(device.uhid, event)) {
    std::perror("uhid_device: UHID_CREATE2");
    return false;
  }
  if (vendor == kVendor && product == 0x2300) ++state.controller_lives;
  Log("created " + node.uniq + " with product " + std::to_string(product));
  state.nodes.push_back(node);
  device.node = static_cast<int>(state.nodes.size()) - 1;
  return true;
}

void Destroy(State& state, Device& device) {
  if (device.node < 0) return;
  uhid_event event{};
  event.type = UHID_DESTROY;
  if (!WriteEvent(device.uhid, event)) std::perror("uhid_device: UHID_DESTROY");
  Log("destroyed " + state.nodes[device.node].uniq);
  device.node = -1;
  if (&device == &state.main) WriteText(state.ack_path, "none\n");
  WriteReport(state);
}

// The hidraw node of a device life, found by its unique string. The kernel
// adds a uhid device in a worker, so the node shows up a little later.
std::string FindNode(const std::string& uniq) {
  DIR* dir = opendir("/sys/class/hidraw");
  if (dir == nullptr) return {};
  std::string found;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.rfind("hidraw", 0) != 0) continue;
    const std::string uevent = ReadText("/sys/class/hidraw/" + name + "/device/uevent");
    if (uevent.find("HID_UNIQ=" + uniq + "\n") != std::string::npos) found = name;
  }
  closedir(dir);
  return found;
}

// Watches a newly made node as soon as it exists; true once it does.
bool WatchNode(State& state, Device& device) {
  if (device.node < 0) return true;
  Node& node = state.nodes[device.node];
  if (node.watch >= 0) return true;
  const std::string name = FindNode(node.uniq);
  if (name.empty()) return false;
  const std::string path = "/dev/" + name;
  const int watch = inotify_add_watch(state.inotify, path.c_str(), IN_OPEN | IN_CLOSE);
  if (watch < 0) return false;  // not in /dev yet
  node.name = name;
  node.watch = watch;
  node.vanishes = &device == &state.main && node.product == 0x2300 && state.controller_lives == 2;
  Log("watching " + path + " of " + node.uniq);
  if (&device == &state.main) {
    char ack[64];
    std::snprintf(ack, sizeof ack, "%04X %s\n", static_cast<unsigned>(node.product), name.c_str());
    WriteText(state.ack_path, ack);
  }
  WriteReport(state);
  return true;
}

void ReadInotify(State& state) {
  alignas(inotify_event) char buffer[4096];
  const ssize_t got = read(state.inotify, buffer, sizeof buffer);
  for (ssize_t at = 0; at < got;) {
    const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
    for (Node& node : state.nodes) {
      if (node.watch != event->wd) continue;
      if (event->mask & IN_OPEN && ++node.opens == 1) Log("first open of " + node.name);
      if (event->mask & IN_OPEN && node.vanishes && node.opens == state.vanish_at_open &&
          state.main.node >= 0 && &state.nodes[state.main.node] == &node) {
        node.vanished = true;
        Destroy(state, state.main);
      }
      if (event->mask & IN_CLOSE) ++node.closes;
      // A destroyed node's watch ends; a new node may get the same number.
      if (event->mask & IN_IGNORED) node.watch = -2;
    }
    at += sizeof(inotify_event) + event->len;
  }
  WriteReport(state);
}

// Requests the kernel makes of the device get an answer, so none waits.
void ReadUhid(int fd) {
  uhid_event event{};
  if (read(fd, &event, sizeof event) <= 0) return;
  uhid_event reply{};
  if (event.type == UHID_GET_REPORT) {
    reply.type = UHID_GET_REPORT_REPLY;
    reply.u.get_report_reply.id = event.u.get_report.id;
    reply.u.get_report_reply.err = EIO;
    WriteEvent(fd, reply);
  } else if (event.type == UHID_SET_REPORT) {
    reply.type = UHID_SET_REPORT_REPLY;
    reply.u.set_report_reply.id = event.u.set_report.id;
    reply.u.set_report_reply.err = EIO;
    WriteEvent(fd, reply);
  }
}

void FollowRequest(State& state) {
  std::string request = ReadText(state.request_path);
  request.erase(request.find_last_not_of(" \r\n") + 1);
  if (request.empty() || request == state.last_request) return;
  state.last_request = request;
  Log("request " + request);
  std::uint32_t product = 0;
  if (request == "2300") product = 0x2300;
  else if (request == "2301") product = 0x2301;
  else if (request != "none") std::fprintf(stderr, "uhid_device: request %s ignored\n", request.c_str());
  // A real device leaves the bus at once when it restarts in another mode.
  Destroy(state, state.main);
  state.pending_product = product;
  state.pending_at = Now() + (product == 0x2300 ? state.delay_2300 : state.delay_2301);
}

void OnSignal(int) { g_stop = 1; }

}  // namespace

int main(int argc, char** argv) {
  State state;
  std::string start = "2300";
  bool other_maker = false;
  const option options[] = {{"request", required_argument, nullptr, 'r'},
                            {"ack", required_argument, nullptr, 'a'},
                            {"report", required_argument, nullptr, 'o'},
                            {"start", required_argument, nullptr, 's'},
                            {"delay-2300", required_argument, nullptr, 'c'},
                            {"delay-2301", required_argument, nullptr, 'b'},
                            {"vanish-at-open", required_argument, nullptr, 'v'},
                            {"other-maker", no_argument, nullptr, 'm'},
                            {nullptr, 0, nullptr, 0}};
  for (int option; (option = getopt_long(argc, argv, "", options, nullptr)) != -1;) {
    switch (option) {
      case 'r': state.request_path = optarg; break;
      case 'a': state.ack_path = optarg; break;
      case 'o': state.report_path = optarg; break;
      case 's': start = optarg; break;
      case 'c': state.delay_2300 = std::atof(optarg); break;
      case 'b': state.delay_2301 = std::atof(optarg); break;
      case 'v': state.vanish_at_open = std::atol(optarg); break;
      case 'm': other_maker = true; break;
      default: return 2;
    }
  }
  if (state.request_path.empty() || state.ack_path.empty() || state.report_path.empty()) {
    std::fprintf(stderr, "uhid_device: --request, --ack and --report are needed\n");
    return 2;
  }
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);
  state.main.uhid = open("/dev/uhid", O_RDWR | O_CLOEXEC);
  state.other.uhid = open("/dev/uhid", O_RDWR | O_CLOEXEC);
  state.other_maker_controller.uhid = open("/dev/uhid", O_RDWR | O_CLOEXEC);
  state.other_maker_bootloader.uhid = open("/dev/uhid", O_RDWR | O_CLOEXEC);
  state.inotify = inotify_init1(IN_CLOEXEC);
  if (state.main.uhid < 0 || state.other.uhid < 0 || state.other_maker_controller.uhid < 0 ||
      state.other_maker_bootloader.uhid < 0 || state.inotify < 0) {
    std::perror("uhid_device: /dev/uhid or inotify");
    return 1;
  }
  state.last_request = ReadText(state.request_path);
  // The kernel adds uhid devices in workers, in no set order: each of
  // another maker's devices gets its node before the next is made.
  if (other_maker) {
    for (auto [device, product] : {std::pair{&state.other_maker_controller, 0x2300u},
                                   std::pair{&state.other_maker_bootloader, 0x2301u}}) {
      if (!Create(state, *device, product, kOtherMaker)) return 1;
      for (const double until = Now() + 10; !WatchNode(state, *device) && Now() < until;) {
        usleep(2000);
      }
    }
  } else {
    if (!Create(state, state.other, kOtherProduct)) return 1;
    if (start == "2300" && !Create(state, state.main, 0x2300)) return 1;
    if (start == "2301" && !Create(state, state.main, 0x2301)) return 1;
  }

  while (!g_stop) {
    const bool all_watched = WatchNode(state, state.other_maker_controller) &
                             WatchNode(state, state.other_maker_bootloader) &
                             WatchNode(state, state.other) & WatchNode(state, state.main);
    if (state.pending_product != 0 && Now() >= state.pending_at) {
      if (!Create(state, state.main, state.pending_product)) return 1;
      state.pending_product = 0;
      continue;
    }
    FollowRequest(state);
    pollfd fds[] = {{state.inotify, POLLIN, 0},
                    {state.main.uhid, POLLIN, 0},
                    {state.other.uhid, POLLIN, 0},
                    {state.other_maker_controller.uhid, POLLIN, 0},
                    {state.other_maker_bootloader.uhid, POLLIN, 0}};
    // Short waits while a node is still to be found; the request file is
    // looked at every 50 ms.
    if (poll(fds, 5, all_watched ? 50 : 2) < 0) continue;
    if (fds[0].revents & POLLIN) ReadInotify(state);
    for (int i = 1; i < 5; ++i) {
      if (fds[i].revents & POLLIN) ReadUhid(fds[i].fd);
    }
  }
  // The last closes reach the queue before the report is final.
  Destroy(state, state.main);
  Destroy(state, state.other);
  Destroy(state, state.other_maker_controller);
  Destroy(state, state.other_maker_bootloader);
  usleep(100000);
  pollfd last{state.inotify, POLLIN, 0};
  while (poll(&last, 1, 100) > 0) ReadInotify(state);
  WriteReport(state);
  return 0;
}
