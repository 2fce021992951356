#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kivrel::api {

// A set of event positions as a bitmap; sized once for the whole event array.
class EventSet {
 public:
  EventSet() = default;
  explicit EventSet(std::size_t size) : words_((size + 63) / 64, 0) {}

  void insert(std::uint32_t i) { words_[i >> 6] |= std::uint64_t{1} << (i & 63); }
  bool contains(std::uint32_t i) const { return (words_[i >> 6] >> (i & 63)) & 1; }
  void intersect(const EventSet& other) {
    for (std::size_t w = 0; w < words_.size(); ++w) words_[w] &= other.words_[w];
  }
  void unite(const EventSet& other) {
    for (std::size_t w = 0; w < words_.size(); ++w) words_[w] |= other.words_[w];
  }
  void subtract(const EventSet& other) {
    for (std::size_t w = 0; w < words_.size(); ++w) words_[w] &= ~other.words_[w];
  }
  // False for a default-constructed set, which holds nothing and may not be tested.
  bool sized() const { return !words_.empty(); }
  bool empty() const {
    for (std::uint64_t w : words_)
      if (w) return false;
    return true;
  }
  template <class F>
  void for_each(F&& f) const {
    for (std::size_t w = 0; w < words_.size(); ++w) {
      std::uint64_t bits = words_[w];
      while (bits) {
        f(static_cast<std::uint32_t>(w * 64 + std::countr_zero(bits)));
        bits &= bits - 1;
      }
    }
  }

 private:
  std::vector<std::uint64_t> words_;
};

}  // namespace kivrel::api
