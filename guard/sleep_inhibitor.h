// No sleep, hibernation or shutdown while the device is in the tool's hands:
// a flash cut by a suspend can leave the device unusable.
#pragma once

// Shown by the system (logind's inhibitor list, powercfg /requests) as the
// reason.
inline constexpr char kSleepInhibitorWho[] = "korrind_bootloader_update";
inline constexpr char kSleepInhibitorWhy[] =
    "Updating the bootloader of a Korrind (2018); an interrupted flash can leave it unusable";

// Holds off sleep, shutdown and idle from now until the process ends, and on
// past that end while a tool command it started is still running. Returns
// false when the system offers no way to (no logind or system bus, say): the
// run goes on without it.
bool InhibitSleepAndShutdown();
