// No sleep, hibernation or shutdown while the device is in the tool's hands,
// as far as the system lets a program hold them off: a flash cut by a suspend
// can leave the device unusable.
#pragma once

// Shown by the system (logind's inhibitor list, powercfg /requests) as the
// reason.
inline constexpr char kSleepInhibitorWho[] = "korrind_bootloader_update";
inline constexpr char kSleepInhibitorWhy[] =
    "Updating the bootloader of a Korrind (2018); an interrupted flash can leave it unusable";

// Said on standard error (Linux) when logind is there but lets this run only
// delay sleep and shutdown, not block them (an ssh, cron or service run).
inline constexpr char kSleepNotBlockedNotice[] =
    "This system lets the run only delay sleep and shutdown, not block them: "
    "keep the machine awake until the run has ended.\n";
// Said instead when logind grants the delay of only one of sleep and
// shutdown, and refuses the other.
inline constexpr char kSleepOnlyDelayedNotice[] =
    "This system lets the run only delay sleep, and neither block nor delay shutdown: "
    "keep the machine awake and on until the run has ended.\n";
inline constexpr char kShutdownOnlyDelayedNotice[] =
    "This system lets the run only delay shutdown, and neither block nor delay sleep: "
    "keep the machine awake and on until the run has ended.\n";
// Said instead when logind refuses this run even the delay of sleep and of
// shutdown.
inline constexpr char kSleepNotHeldOffNotice[] =
    "This system lets the run neither block nor delay sleep and shutdown: "
    "keep the machine awake and on until the run has ended.\n";

// Said instead when logind did not answer one of the requests in time (or the
// system bus was lost), whichever it was: what that request asked for is not
// held.
inline constexpr char kSleepNotAnsweredNotice[] =
    "The system did not answer the request to hold off sleep and shutdown in time: "
    "keep the machine awake and on until the run has ended.\n";

// What logind granted a run, as far as it answered.
struct SleepHold {
  bool answered = true;  // false when a request went unanswered in time
  bool blocked = false;  // sleep and shutdown blocked, asked as one request
  bool sleep_delayed = false;
  bool shutdown_delayed = false;
};

// The notice that says what is not held off, or null when all is blocked.
const char* SleepHoldNotice(const SleepHold& hold);

// Linux: holds off sleep, shutdown and idle from now until the process ends,
// and on past that end while a tool command it started is still running:
// blocked where logind allows it, else idle blocked and sleep and shutdown
// delayed (each on its own where logind refuses them together), with one of
// the notices above; a stop ends the wait for logind at once. Windows: holds off only the sleep
// that idleness would bring (a system-required power request); a user's or a program's sleep,
// hibernation and shutdown are not held off. Returns false when nothing could be held (no logind or
// system bus, say, or none that answers within 25 s, which is then said): the run goes on without
// it.
bool InhibitSleepAndShutdown();
