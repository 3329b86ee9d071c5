// Whether the supported device is attached, and in which mode, from a fresh
// search of the system's HID interfaces matched on vendor and product ID.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

inline constexpr std::uint32_t kVendorId = 0x28DE;
inline constexpr std::uint32_t kControllerProductId = 0x2300;  // normal firmware
inline constexpr std::uint32_t kBootloaderProductId = 0x2301;  // bootloader
inline constexpr unsigned kPollIntervalMs = 1000;              // pause after each miss

// Printed by a detector asked to report absence, and by the workflow.
inline constexpr char kOnlySupportedDeviceMessage[] = "Korrind (2018) only.\n";

// True when a present HID interface reports exactly these IDs and can be
// opened for reading and writing. Searches afresh on every call.
bool FindHidDevice(std::uint32_t vendor_id, std::uint32_t product_id);

// Said on standard error when the device was not found, but the last search
// saw a node with its IDs that it could not open. Linux: for want of
// permission; %s stands for the node's path.
inline constexpr char kNodeNotOpenedNoticeFormat[] =
    "The device is attached as %s, but this user may not open it: run this program as the "
    "user logged in at the machine's seat, with the korrind-bootloader-update package "
    "installed (its udev rule gives that user the node), or run it as root.\n";
// Windows: access denied, or another program holds it without sharing.
inline constexpr char kDeviceNotOpenedNotice[] =
    "The device is attached, but this run may not open it, or another program holds it: close "
    "any other program that may be using the device and run this program again, or run it as "
    "an administrator.\n";

// The notice above for the node with the device's IDs that the last search
// found but could not open, or empty when there was none. Only for what the
// person is told: no search decides anything by it.
std::string DeviceNotOpenedNotice();

// Blocks the caller for the given time.
void PauseMilliseconds(unsigned milliseconds);

// One search for the mode's IDs. With report_absence nonzero, a miss prints
// kOnlySupportedDeviceMessage.
bool DetectControllerMode(std::uint8_t report_absence);
bool DetectBootloaderMode(std::uint8_t report_absence);

using Detector = std::function<bool(std::uint8_t report_absence)>;
using Pause = std::function<void(unsigned milliseconds)>;

// Calls the detector, quietly, exactly `attempts` times, pausing
// kPollIntervalMs after each miss (the last one too). Returns 0 when the last
// attempt found the device, -1 otherwise or when attempts is 0.
int PollUntilPresent(std::uint8_t attempts, const Detector& detector,
                     const Pause& pause = PauseMilliseconds);
