// A scripted stand-in for the platform search, pause and run lock, linked in
// place of the real backend so that the workflow runs without devices or
// waiting.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct FakeSearch {
  // Answers search number `search` (counted from 1) for the product ID.
  std::function<bool(std::uint32_t product_id, int search)> present;
  int searches = 0;
  std::vector<unsigned> pauses;
  int searches_before_run_lock = -1;  // -1: the run lock was never taken
};

FakeSearch& TheFakeSearch();
