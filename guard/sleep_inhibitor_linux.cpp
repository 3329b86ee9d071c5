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
constexpr Lock kSleepDelayLock = {"sleep", "delay"};
constexpr Lock kShutdownDelayLock = {"shutdown", "delay"};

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
  // The reply owns fd and closes it with itself: the lock needs a copy, and
  // that copy is never closed, nor any grant's before it: each holds off
  // what its own request named, until the process ends.
  if (sd_bus_message_read(reply, "h", &fd) >= 0 && fd >= 0 &&
      fcntl(fd, F_DUPFD_CLOEXEC, 3) >= 0) {
    request.answer = Answer::kTaken;
  }
  return 0;
}

// Asks for one lock before deadline_us. The reply is awaited here rather than
// in a blocking call, so that a stop ends the wait however the library treats
// the signal.
Answer TakeLock(sd_bus* bus, const Lock& lock, std::uint64_t deadline_us) {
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
  return answer;
}

// Records in hold what one narrow request's answer means: granted is set when
// it was taken. False when asking on is no use: logind did not answer in
// time or has gone, or a stop came.
bool Record(Answer answer, bool& granted, SleepHold& hold) {
  if (answer == Answer::kTaken) granted = true;
  if (answer == Answer::kNoAnswer || answer == Answer::kNoLogind) hold.answered = false;
  return answer == Answer::kTaken || answer == Answer::kRefused;
}

// An ssh, cron or service run: logind is there, but lets only an active local
// session block sleep. What it grants of idle's block and of the delays is
// recorded; the answer that ended the asking is returned (kStopped for a
// stop).
Answer TakeTheNarrowLocks(sd_bus* bus, std::uint64_t deadline_us, SleepHold& hold,
                          bool& idle_blocked) {
  Answer answer = TakeLock(bus, kIdleLock, deadline_us);
  if (!Record(answer, idle_blocked, hold)) return answer;
  bool delays_taken_together = false;
  answer = TakeLock(bus, kDelayLock, deadline_us);
  if (!Record(answer, delays_taken_together, hold)) return answer;
  if (delays_taken_together) {
    hold.sleep_delayed = true;
    hold.shutdown_delayed = true;
    return answer;
  }
  answer = TakeLock(bus, kSleepDelayLock, deadline_us);
  if (!Record(answer, hold.sleep_delayed, hold)) return answer;
  answer = TakeLock(bus, kShutdownDelayLock, deadline_us);
  Record(answer, hold.shutdown_delayed, hold);
  return answer;
}
}  // namespace

bool InhibitSleepAndShutdown() {
  // Without a system bus or logind (a chroot, a container) there is nothing
  // to ask.
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return false;
  const std::uint64_t deadline_us = NowUs() + kLogindPatienceUs;
  SleepHold hold;
  bool idle_blocked = false;
  Answer answer = Answer::kRefused;
  for (const Lock& lock : kWideLocks) {
    answer = TakeLock(bus, lock, deadline_us);
    if (answer != Answer::kRefused) break;
  }
  if (answer == Answer::kTaken) {
    hold.blocked = true;
  } else if (answer == Answer::kNoAnswer) {
    // logind is there, or was: without the notice the run would go on
    // unguarded with nobody told.
    hold.answered = false;
  } else if (answer == Answer::kRefused) {
    answer = TakeTheNarrowLocks(bus, deadline_us, hold, idle_blocked);
  }
  sd_bus_flush_close_unref(bus);
  // No logind: nothing there to tell about. After a stop the run ends before
  // the first switch: nothing to say.
  if (answer == Answer::kNoLogind && hold.answered) return false;
  if (answer != Answer::kStopped) {
    const char* notice = SleepHoldNotice(hold);
    if (notice != nullptr) SayOnStandardError(notice);
  }
  return hold.blocked || idle_blocked || hold.sleep_delayed || hold.shutdown_delayed;
}
