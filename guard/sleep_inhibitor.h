// No sleep, hibernation or shutdown while the device is in the tool's hands:
// a flash cut by a suspend can leave the device unusable.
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

// Holds off sleep, shutdown and idle from now until the process ends, and on
// past that end while a tool command it started is still running: blocked
// where the system allows it, else idle blocked and sleep and shutdown
// delayed, with the notice above. Returns false when nothing could be held
// (no logind or system bus, say, or none that answers in time): the run goes
// on without it.
bool InhibitSleepAndShutdown();
