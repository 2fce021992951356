#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace kivrel {

// A hash index from text to a 32-bit number, for the hundreds of thousands of ids and
// Message-IDs one snapshot load looks up. Open addressing over one flat array: no allocation
// per entry. Keys are views: the texts must outlive the index.
class TextIndex {
 public:
  explicit TextIndex(std::size_t expected = 0) { rehash(capacity_for(expected)); }

  // Stores key -> value unless the key is present; returns the stored value and whether it was
  // stored now.
  std::pair<std::uint32_t*, bool> try_emplace(std::string_view key, std::uint32_t value) {
    return try_emplace(key, value, hash(key));
  }
  // The same with the key's hash(), computed ahead.
  std::pair<std::uint32_t*, bool> try_emplace(std::string_view key, std::uint32_t value,
                                              std::uint64_t h) {
    if ((used_ + 1) * 2 > slots_.size()) rehash(slots_.size() * 2);
    Slot* s = probe(key, h);
    if (s->value == kVacant) {
      *s = {h, key.data(), static_cast<std::uint32_t>(key.size()), value};
      ++used_, ++size_;
      return {&s->value, true};
    }
    if (s->value == kRemoved) {
      s->value = value;
      ++size_;
      return {&s->value, true};
    }
    return {&s->value, false};
  }

  std::uint32_t* find(std::string_view key) { return find(key, hash(key)); }
  std::uint32_t* find(std::string_view key, std::uint64_t h) {
    Slot* s = probe(key, h);
    return s->value == kVacant || s->value == kRemoved ? nullptr : &s->value;
  }
  const std::uint32_t* find(std::string_view key) const {
    return const_cast<TextIndex*>(this)->find(key);
  }
  void erase(std::string_view key) {
    Slot* s = probe(key, hash(key));
    if (s->value != kVacant && s->value != kRemoved) s->value = kRemoved, --size_;
  }
  std::size_t size() const { return size_; }

  // Asks the processor to fetch the slot a key of hash `h` starts probing at. Loops over many
  // keys call it a few keys ahead, so that the lookups do not wait on memory one by one.
  void prefetch(std::uint64_t h) const {
    __builtin_prefetch(slots_.data() + (h & (slots_.size() - 1)));
  }

  static std::uint64_t hash(std::string_view key) {
    std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ key.size();
    const char* p = key.data();
    std::size_t n = key.size();
    for (; n >= 8; p += 8, n -= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      h = (h ^ w) * 0xBF58476D1CE4E5B9ULL;
      h ^= h >> 31;
    }
    std::uint64_t w = 0;
    if (n > 0) std::memcpy(&w, p, n);
    h = (h ^ w) * 0x94D049BB133111EBULL;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ULL;
    return h ^ (h >> 32);
  }

 private:
  static constexpr std::uint32_t kVacant = 0xFFFFFFFF;
  static constexpr std::uint32_t kRemoved = 0xFFFFFFFE;  // key kept so probe chains stay whole

  struct Slot {
    std::uint64_t hash = 0;
    const char* data = nullptr;
    std::uint32_t length = 0;
    std::uint32_t value = kVacant;
  };

  static std::size_t capacity_for(std::size_t n) {
    std::size_t c = 16;
    while (c < n * 2 + 2) c *= 2;
    return c;
  }

  Slot* probe(std::string_view key, std::uint64_t h) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.value == kVacant) return &s;
      if (s.hash == h && s.length == key.size() &&
          (key.empty() || std::memcmp(s.data, key.data(), key.size()) == 0))
        return &s;
    }
  }

  void rehash(std::size_t capacity) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(capacity, Slot{});
    const std::size_t mask = capacity - 1;
    for (const Slot& s : old) {
      if (s.value == kVacant) continue;
      std::size_t i = s.hash & mask;
      while (slots_[i].value != kVacant) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;
  std::size_t used_ = 0;  // occupied slots, removed ones included
  std::size_t size_ = 0;  // live entries
};

}  // namespace kivrel
