// A set of names that only grows, for telling whether a name came before:
// open addressing in one block sized for the names expected, so a check of
// n names costs n hashes and no allocation per name.
#pragma once

#include <bit>
#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

namespace qo::connectedapp {

class NameSet {
 public:
  explicit NameSet(size_t expected)
      : slots_(2 * std::bit_ceil(expected < 4 ? size_t{4} : expected)) {}

  // False when the name was already there.
  bool Insert(std::string_view name) {
    if (2 * (count_ + 1) > slots_.size()) Grow();
    return Place(slots_, name);
  }

 private:
  struct Slot {
    std::string_view name;
    bool used = false;
  };

  bool Place(std::vector<Slot>& slots, std::string_view name) {
    const size_t mask = slots.size() - 1;
    size_t i = std::hash<std::string_view>()(name) & mask;
    while (slots[i].used) {
      if (slots[i].name == name) return false;
      i = (i + 1) & mask;
    }
    slots[i] = {name, true};
    ++count_;
    return true;
  }

  void Grow() {
    std::vector<Slot> bigger(2 * slots_.size());
    count_ = 0;
    for (const Slot& slot : slots_) {
      if (slot.used) Place(bigger, slot.name);
    }
    slots_ = std::move(bigger);
  }

  std::vector<Slot> slots_;
  size_t count_ = 0;
};

}  // namespace qo::connectedapp
