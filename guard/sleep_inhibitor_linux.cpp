// logind inhibitor locks, asked for over the system bus with sd-bus. logind
// holds off what a lock names for as long as the descriptor it hands back
// stays open anywhere: the program keeps it to its end, and the keeper of
// each tool command holds a copy until the command ends. It is
// close-on-exec, so the tool never holds it.
#include "sleep_inhibitor.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <time.h>

#include <cerrno>
#include <cstdint>

#include "standard_error.h"

namespace {
// All the requests together wait no longer than this: logind answers in
// milliseconds, and a stop or the run must not wait on one that hangs.
constexpr std::uint64_t kLogindPatienceUs = 5'000'000;

struct Lock {
  const char* what;
  const char* mode;
};

// Widest first: the lid and the power, suspend and hibernate keys too, where
// logind grants them to this user; otherwise what an active local user may
// block.
constexpr Lock kWideLocks[] = {
    {"sleep:shutdown:idle:handle-lid-switch:handle-power-key:handle-suspend-key:"
     "handle-hibernate-key",
     "block"},
    {"sleep:shutdown:idle", "block"}};
// What logind's default policy grants every caller, an ssh or cron run too:
// idle blocked, and sleep and shutdown delayed by logind's few seconds.
constexpr Lock kIdleLock = {"idle", "block"};
constexpr Lock kDelayLock = {"sleep:shutdown", "delay"};
// Some logind versions refuse the two delays asked as one from a remote
// session, yet grant each asked on its own.
constexpr Lock kDelayLocksOneByOne[] = {{"sleep", "delay"}, {"shutdown", "delay"}};

enum class Answer { kTaken, kRefused, kNoAnswer };

std::uint64_t NowUs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

// Whether the failed call got logind's own answer: not a timeout, a lost bus
// or a bus without logind, after which asking again is no use.
bool LogindAnswered(int result, const sd_bus_error& error) {
  if (result == -ETIMEDOUT || result == -ECONNRESET || result == -ENOTCONN) return false;
  return !sd_bus_error_has_names(&error, SD_BUS_ERROR_SERVICE_UNKNOWN,
                                 SD_BUS_ERROR_NAME_HAS_NO_OWNER, SD_BUS_ERROR_NO_REPLY,
                                 SD_BUS_ERROR_TIMEOUT, SD_BUS_ERROR_DISCONNECTED);
}

// Asks for one lock before deadline_us; kept is then its descriptor.
Answer TakeLock(sd_bus* bus, const Lock& lock, std::uint64_t deadline_us, int& kept) {
  for (;;) {
    const std::uint64_t now = NowUs();
    if (now >= deadline_us) return Answer::kNoAnswer;
    sd_bus_set_method_call_timeout(bus, deadline_us - now);
    sd_bus_error error{};  // as SD_BUS_ERROR_NULL, which is a C compound literal
    sd_bus_message* reply = nullptr;
    const int result =
        sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                           "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss",
                           lock.what, kSleepInhibitorWho, kSleepInhibitorWhy, lock.mode);
    Answer answer = Answer::kNoAnswer;
    if (result >= 0) {
      int fd = -1;
      // The reply owns fd and closes it with itself: the lock needs a copy.
      if (sd_bus_message_read(reply, "h", &fd) >= 0 && fd >= 0) {
        kept = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (kept >= 0) answer = Answer::kTaken;
      }
    } else if (LogindAnswered(result, error)) {
      answer = Answer::kRefused;
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    // A held stop's signal cuts the wait (libsystemd before 253 gives up on
    // it), and logind's answer would be dropped: ask again.
    if (result != -EINTR) return answer;
  }
}
}  // namespace

bool InhibitSleepAndShutdown() {
  // Without a system bus or logind (a chroot, a container) there is nothing
  // to ask.
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return false;
  const std::uint64_t deadline_us = NowUs() + kLogindPatienceUs;
  // Each descriptor is left open until the process ends.
  int kept = -1;
  bool refused = false;
  for (const Lock& lock : kWideLocks) {
    const Answer answer = TakeLock(bus, lock, deadline_us, kept);
    if (answer == Answer::kTaken) {
      sd_bus_flush_close_unref(bus);
      return true;
    }
    refused = answer == Answer::kRefused;
    if (!refused) break;
  }
  bool taken = false;
  if (refused) {
    // An ssh, cron or service run: logind is there, but lets only an active
    // local session block sleep.
    taken = TakeLock(bus, kIdleLock, deadline_us, kept) == Answer::kTaken;
    Answer delayed = TakeLock(bus, kDelayLock, deadline_us, kept);
    if (delayed == Answer::kRefused) {
      delayed = Answer::kTaken;
      for (const Lock& lock : kDelayLocksOneByOne) {
        if (TakeLock(bus, lock, deadline_us, kept) == Answer::kTaken) {
          taken = true;
        } else {
          delayed = Answer::kRefused;
        }
      }
    } else if (delayed == Answer::kTaken) {
      taken = true;
    }
    // Said only for what is held: a run that claims a delay it lacks would
    // let the user walk away from a machine that may sleep under the flash.
    SayOnStandardError(delayed == Answer::kTaken ? kSleepNotBlockedNotice
                                                 : kSleepNotHeldOffNotice);
  }
  sd_bus_flush_close_unref(bus);
  return taken;
}
