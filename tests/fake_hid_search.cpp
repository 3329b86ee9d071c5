#include "fake_hid_search.h"

#include <fstream>
#include <iterator>
#include <string>

#include "device_presence.h"
#include "run_lock.h"
#include "sleep_inhibitor.h"
#include "stop_requests.h"

namespace {
int CallsLogged() {
  std::ifstream file(TheFakeSearch().calls_file);
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  int lines = 0;
  for (const char c : text) lines += c == '\n' ? 1 : 0;
  return lines;
}

// The scripted stop, as a signal would bring it: only once stops are held,
// and seen at the next question about stops after it came. starting_search:
// the number of the search about to be made, 0 outside a search.
void DeliverScriptedStop(int starting_search = 0) {
  FakeSearch& fake = TheFakeSearch();
  if (fake.calls_when_stops_held < 0 || fake.stop_requested) return;
  if ((fake.stop_at_search != 0 && starting_search == fake.stop_at_search) ||
      (fake.stop_at_calls != 0 && CallsLogged() >= fake.stop_at_calls)) {
    fake.stop_requested = true;
  }
}
}  // namespace

FakeSearch& TheFakeSearch() {
  static FakeSearch fake;
  return fake;
}

std::string FakeNotOpenedNotice(std::uint32_t product_id, int search) {
  return "node of product " + std::to_string(product_id) + " not opened at search " +
         std::to_string(search) + "\n";
}

bool FindHidDevice(std::uint32_t vendor_id, std::uint32_t product_id) {
  FakeSearch& fake = TheFakeSearch();
  DeliverScriptedStop(fake.searches + 1);
  ++fake.searches;
  const bool refused = vendor_id == kVendorId && fake.not_opened &&
                       fake.not_opened(product_id, fake.searches);
  fake.last_not_opened = refused ? FakeNotOpenedNotice(product_id, fake.searches) : "";
  return vendor_id == kVendorId && fake.present && fake.present(product_id, fake.searches);
}

std::string DeviceNotOpenedNotice() { return TheFakeSearch().last_not_opened; }

void PauseMilliseconds(unsigned milliseconds) { TheFakeSearch().pauses.push_back(milliseconds); }

bool HoldMachineRunLock() {
  FakeSearch& fake = TheFakeSearch();
  if (fake.searches_before_run_lock < 0) fake.searches_before_run_lock = fake.searches;
  return true;
}

void ReleaseMachineRunLock() {
  // A stop during the last command is seen by the end of the run at the latest.
  DeliverScriptedStop();
  TheFakeSearch().searches_at_release = TheFakeSearch().searches;
}

// The command starter names each keeper as the holder; the fake lock has
// none to name.
void NameThisProcessAsTheRunLockHolder() {}

void HoldStopsUntilTheDeviceIsSafe() {
  TheFakeSearch().calls_when_stops_held = CallsLogged();
  TheFakeSearch().guard_steps.emplace_back("hold");
}

bool StopWasRequested() {
  DeliverScriptedStop();
  return TheFakeSearch().stop_requested;
}

bool CommitToTheFirstSwitch() {
  FakeSearch& fake = TheFakeSearch();
  fake.guard_steps.emplace_back("switch");
  DeliverScriptedStop();
  return !fake.stop_requested;
}

bool CommitToTheFlash() {
  FakeSearch& fake = TheFakeSearch();
  fake.guard_steps.emplace_back("flash");
  DeliverScriptedStop();
  if (fake.stop_requested) return false;
  fake.committed = true;
  return true;
}

bool InhibitSleepAndShutdown() {
  FakeSearch& fake = TheFakeSearch();
  fake.calls_when_sleep_inhibited = CallsLogged();
  fake.guard_steps.emplace_back("inhibit");
  if (fake.stop_while_inhibiting && fake.calls_when_stops_held >= 0) fake.stop_requested = true;
  return true;
}

void RestrictLibrarySearchToTheSystem() {}
