// A scripted stand-in for the platform search and pause and for the run's
// guards (run lock, stops, sleep inhibitor), linked in place of the real
// ones so that the workflow runs without devices, waiting or signals.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct FakeSearch {
  // Answers search number `search` (counted from 1) for the product ID.
  std::function<bool(std::uint32_t product_id, int search)> present;
  // Whether search number `search` saw the device's node for the product ID
  // but could not open it; its notice then names the search and the product.
  std::function<bool(std::uint32_t product_id, int search)> not_opened;
  std::string last_not_opened;  // the last search's notice, as DeviceNotOpenedNotice gives it
  int searches = 0;
  std::vector<unsigned> pauses;
  int searches_before_run_lock = -1;  // -1: the run lock was never taken
  int searches_at_release = -1;       // -1: never released
  // The tool's calls logged (lines of the calls file) when the stops began
  // to be held and when sleep was inhibited; -1: never.
  int calls_when_stops_held = -1;
  int calls_when_sleep_inhibited = -1;
  // The guards' steps in the order they came: "hold" (stops), "inhibit"
  // (sleep), "switch" (the commit to the first switch), "flash" (to the flash).
  std::vector<std::string> guard_steps;
  // A stop arrives just before this search (counted from 1), or when the
  // tool's calls file first has this many lines, checked at each search and
  // each question about stops; 0: never.
  int stop_at_search = 0;
  int stop_at_calls = 0;
  // A stop arrives while sleep is being held off, as a ^C during the request
  // to logind would.
  bool stop_while_inhibiting = false;
  std::string calls_file;  // the stand-in's log, for stop_at_calls and the counts above
  bool stop_requested = false;
  bool committed = false;  // CommitToTheFlash succeeded
};

FakeSearch& TheFakeSearch();

// The notice the fake gives for a node refused at this search.
std::string FakeNotOpenedNotice(std::uint32_t product_id, int search);
