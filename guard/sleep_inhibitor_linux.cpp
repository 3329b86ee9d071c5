// A logind inhibitor lock in "block" mode, asked for over the system bus with
// sd-bus. logind holds sleep, shutdown and idle off for as long as the
// descriptor it hands back stays open anywhere: the program keeps it to its
// end, and the keeper of each tool command holds a copy until the command
// ends. It is close-on-exec, so the tool never holds it.
#include "sleep_inhibitor.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>

namespace {
// The lid and the power, suspend and hibernate keys too, where logind grants
// them to this user; otherwise what every local user may block.
constexpr const char* kWhatToBlock[] = {
    "sleep:shutdown:idle:handle-lid-switch:handle-power-key:handle-suspend-key:"
    "handle-hibernate-key",
    "sleep:shutdown:idle"};

// Returns the inhibitor's descriptor, or -1 when logind refuses it.
int TakeInhibitor(sd_bus* bus, const char* what) {
  sd_bus_error error{};  // as SD_BUS_ERROR_NULL, which is a C compound literal
  sd_bus_message* reply = nullptr;
  int kept = -1;
  if (sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                         "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss", what,
                         kSleepInhibitorWho, kSleepInhibitorWhy, "block") >= 0) {
    int fd = -1;
    // The reply owns fd and closes it with itself: the lock needs a copy.
    if (sd_bus_message_read(reply, "h", &fd) >= 0 && fd >= 0) kept = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return kept;
}
}  // namespace

bool InhibitSleepAndShutdown() {
  // Without a system bus or logind (a chroot, a container) there is nothing
  // to ask.
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return false;
  int fd = -1;
  for (const char* what : kWhatToBlock) {
    fd = TakeInhibitor(bus, what);
    if (fd >= 0) break;
  }
  sd_bus_flush_close_unref(bus);
  return fd >= 0;  // left open until the process ends
}
