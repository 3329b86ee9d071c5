// logind inhibitor locks, asked for over the system bus with sd-bus. logind
// holds off what a lock names for as long as the descriptor it hands back
// stays open anywhere: the program keeps it to its end, and the keeper of
// each tool command holds a copy until the command ends. It is
// close-on-exec, so the tool never holds it.
#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <time.h>

#include <cerrno>
#include <cstdint>

#include "sleep_inhibitor.h"
#include "standard_error.h"
#include "stop_requests.h"

namespace {
// All the requests together wait no longer than this. logind answers in
// milliseconds on an idle machine, but on a busy one it has been seen to take
// up to 19 s to grant a seat's block: the run waits as long as sd-bus itself
// waits for a reply, and a stop cuts the wait at once.
constexpr std::uint64_t kLogindPatienceUs = 25'000'000;
// How long one wait for the reply lasts before the stop state is looked at
// again: a stop's signal can land just before the wait starts.
constexpr std::uint64_t kStopCheckUs = 100'000;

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

enum class Answer {
  kTaken,
  kRefused,
  kNoLogind,  // no logind on the bus: nothing there to hold anything off
  kNoAnswer,  // logind did not answer in time, or the bus was lost
  kStopped,   // a stop came first: the run ends before the first switch
};

std::uint64_t NowUs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

struct Request {
  bool answered = false;
  Answer answer = Answer::kNoAnswer;
  int kept = -1;
};

// Whether the error is logind's own refusal, not a bus without logind, a
// lost bus or a timeout, after which asking again is no use.
Answer AnswerOfError(const sd_bus_error* error) {
  if (sd_bus_error_has_names(error, SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER)) {
    return Answer::kNoLogind;
  }
  if (sd_bus_error_has_names(error, SD_BUS_ERROR_NO_REPLY, SD_BUS_ERROR_TIMEOUT,
                             SD_BUS_ERROR_DISCONNECTED)) {
    return Answer::kNoAnswer;
  }
  return Answer::kRefused;
}

int OnReply(sd_bus_message* reply, void* userdata, sd_bus_error* /*ret_error*/) {
  Request& request = *static_cast<Request*>(userdata);
  request.answered = true;
  if (sd_bus_message_is_method_error(reply, nullptr) != 0) {
    request.answer = AnswerOfError(sd_bus_message_get_error(reply));
    return 0;
  }
  int fd = -1;
  // The reply owns fd and closes it with itself: the lock needs a copy.
  if (sd_bus_message_read(reply, "h", &fd) >= 0 && fd >= 0) {
    request.kept = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (request.kept >= 0) request.answer = Answer::kTaken;
  }
  return 0;
}

// Asks for one lock before deadline_us; kept is then its descriptor. The
// reply is awaited here rather than in a blocking call, so that a stop ends
// the wait however the library treats the signal.
Answer TakeLock(sd_bus* bus, const Lock& lock, std::uint64_t deadline_us, int& kept) {
  const std::uint64_t start = NowUs();
  if (start >= deadline_us) return Answer::kNoAnswer;
  Request request;
  sd_bus_slot* slot = nullptr;
  if (sd_bus_call_method_async(bus, &slot, "org.freedesktop.login1", "/org/freedesktop/login1",
                               "org.freedesktop.login1.Manager", "Inhibit", OnReply, &request,
                               "ssss", lock.what, kSleepInhibitorWho, kSleepInhibitorWhy,
                               lock.mode) < 0) {
    return Answer::kNoAnswer;
  }
  Answer answer = Answer::kNoAnswer;
  for (;;) {
    const int processed = sd_bus_process(bus, nullptr);
    if (request.answered) {
      answer = request.answer;
      break;
    }
    if (processed < 0) break;  // the bus is lost
    if (processed > 0) continue;
    if (StopWasRequested()) {
      answer = Answer::kStopped;
      break;
    }
    const std::uint64_t now = NowUs();
    if (now >= deadline_us) break;
    const std::uint64_t left = deadline_us - now;
    // Interrupted by a signal, it only comes round to the checks again.
    sd_bus_wait(bus, left < kStopCheckUs ? left : kStopCheckUs);
  }
  // A reply that comes after this is dropped, and the lock with it.
  sd_bus_slot_unref(slot);
  if (answer == Answer::kTaken) kept = request.kept;
  return answer;
}

struct Delays {
  Answer both = Answer::kTaken;  // kTaken only when each is held
  bool any_taken = false;
};

// The delays of sleep and of shutdown, asked one by one.
Delays TakeTheDelaysOneByOne(sd_bus* bus, std::uint64_t deadline_us, int& kept) {
  Delays delays;
  for (const Lock& lock : kDelayLocksOneByOne) {
    const Answer each = TakeLock(bus, lock, deadline_us, kept);
    if (each == Answer::kStopped) {
      delays.both = each;
      break;
    }
    if (each == Answer::kTaken) {
      delays.any_taken = true;
    } else {
      delays.both = Answer::kRefused;
    }
  }
  return delays;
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
  Answer answer = Answer::kRefused;
  for (const Lock& lock : kWideLocks) {
    answer = TakeLock(bus, lock, deadline_us, kept);
    if (answer != Answer::kRefused) break;
  }
  bool taken = answer == Answer::kTaken;
  if (answer == Answer::kRefused) {
    // An ssh, cron or service run: logind is there, but lets only an active
    // local session block sleep.
    const Answer idle = TakeLock(bus, kIdleLock, deadline_us, kept);
    taken = idle == Answer::kTaken;
    Answer delayed = idle == Answer::kStopped ? idle : TakeLock(bus, kDelayLock, deadline_us, kept);
    if (delayed == Answer::kRefused) {
      const Delays delays = TakeTheDelaysOneByOne(bus, deadline_us, kept);
      delayed = delays.both;
      taken = taken || delays.any_taken;
    } else if (delayed == Answer::kTaken) {
      taken = true;
    }
    // Said only for what is held: a run that claims a delay it lacks would
    // let the user walk away from a machine that may sleep under the flash.
    // After a stop the run ends before the first switch: nothing to say.
    if (delayed != Answer::kStopped) {
      SayOnStandardError(delayed == Answer::kTaken ? kSleepNotBlockedNotice
                                                   : kSleepNotHeldOffNotice);
    }
  } else if (answer == Answer::kNoAnswer) {
    // logind is there, or was: without this the run would go on unguarded
    // with nobody told.
    SayOnStandardError(kSleepNotAnsweredNotice);
  }
  sd_bus_flush_close_unref(bus);
  return taken;
}
