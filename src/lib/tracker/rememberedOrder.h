// Sorting the members of an event's object by the order that sorted the last object of its
// table on this thread.
//
// The members of an object are written by name, and the events of one table give their
// members in the same order event after event: sorting them anew each time costs n log n
// name comparisons, checking the order remembered from the last event n - 1. The order is only
// a guess: it is taken when it sorts the members, else they are sorted and the new order is
// remembered, so a table that changed or went, or an event whose members differ, is still
// sorted right.
//
// `less` must be a strict total order on the items (names, then place, say). `Position`
// gives an item's place in the unsorted span. Each instantiation keeps a few tables per thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace telemetry {

template <typename T, typename Less, typename Position>
void SortByRememberedOrder(std::span<T> items, const void* table, Less less, Position position) {
  struct Remembered {
    const void* table = nullptr;
    std::vector<uint32_t> order;  // the unsorted places, in sorted order
  };
  static constexpr size_t kTables = 8;
  thread_local std::array<Remembered, kTables> remembered;
  thread_local size_t next = 0;
  thread_local std::vector<T> sorted;

  Remembered* found = nullptr;
  for (Remembered& entry : remembered) {
    if (entry.table == table) {
      found = &entry;
      break;
    }
  }
  if (found && found->order.size() == items.size()) {
    sorted.clear();
    bool ordered = true;
    for (uint32_t place : found->order) {
      if (place >= items.size()) {
        ordered = false;
        break;
      }
      sorted.push_back(items[place]);
      if (sorted.size() > 1 && !less(sorted[sorted.size() - 2], sorted.back())) {
        ordered = false;
        break;
      }
    }
    if (ordered) {
      std::copy(sorted.begin(), sorted.end(), items.begin());
      return;
    }
  }
  std::sort(items.begin(), items.end(), less);
  if (!found) {
    found = &remembered[next];
    next = (next + 1) % kTables;
    found->table = table;
  }
  found->order.resize(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    found->order[i] = static_cast<uint32_t>(position(items[i]));
  }
}

}  // namespace telemetry
