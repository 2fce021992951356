#pragma once

// Synthetic event arrays for the thread builder's comparison tests and benchmarks. Header-only
// so that the benchmark executables can include it too.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "storage/event_record.h"

namespace kivrel::testing {

struct GeneratorOptions {
  std::size_t events = 1000;
  std::uint64_t seed = 1;
  std::size_t base_subjects = 50;  // conversations share subjects, so heuristic groups mix
  std::size_t people = 40;
  int span_days = 365;
  double in_reply_to_share = 0.5;         // of replies: linked by header
  double conversation_index_share = 0.3;  // of replies: carry a conversation index
  double max_gap_hours = 80;              // between messages of one conversation
  bool hostile = false;  // loops, repeated ids and Message-IDs, broken times, missing ids
};

inline std::string format_timestamp(std::int64_t seconds, int micros = 0) {
  std::int64_t days = seconds / 86400, rem = seconds % 86400;
  if (rem < 0) rem += 86400, --days;
  // Civil date from days since 1970-01-01.
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const long long y = static_cast<long long>(yoe) + era * 400 + (m <= 2);
  char buf[64];
  if (micros == 0)
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d", y, m, d,
                  static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60),
                  static_cast<int>(rem % 60));
  else
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d.%06d", y, m, d,
                  static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60),
                  static_cast<int>(rem % 60), micros);
  return buf;
}

inline std::vector<EventRecord> generate_events(const GeneratorOptions& o) {
  std::mt19937_64 rng(o.seed);
  const auto uniform = [&](std::size_t n) {
    return static_cast<std::size_t>(rng() % std::max<std::size_t>(n, 1));
  };
  const auto chance = [&](double p) { return std::uniform_real_distribution<>(0, 1)(rng) < p; };
  static const char* kPrefixes[] = {"", "", "RE: ", "Re: ", "FW: ", "Fwd: ", "re:re: ", "AW: "};
  const std::int64_t epoch = 1735689600;  // 2025-01-01
  std::vector<EventRecord> out;
  out.reserve(o.events);
  std::size_t conversation = 0;
  while (out.size() < o.events) {
    ++conversation;
    const std::string subject = "Topic " + std::to_string(uniform(o.base_subjects));
    std::vector<std::string> crowd;
    for (std::size_t k = 2 + uniform(3); k > 0; --k)
      crowd.push_back("p" + std::to_string(uniform(o.people)) + "@example.com");
    char header[48];
    std::snprintf(header, sizeof header, "01%014llx%028llx",
                  static_cast<unsigned long long>(rng() & 0xFFFFFFFFFFFFFULL),
                  static_cast<unsigned long long>(conversation));
    std::int64_t t = epoch + static_cast<std::int64_t>(uniform(o.span_days * 86400ULL));
    const std::size_t size = 1 + uniform(8);
    std::vector<std::string> mids;
    for (std::size_t i = 0; i < size && out.size() < o.events; ++i) {
      EventRecord e;
      e.id = "E" + std::to_string(out.size());
      e.subject = (i == 0 ? "" : kPrefixes[uniform(8)]) + subject;
      e.direction = chance(0.5) ? "in" : "out";
      if (i > 0 && !chance(0.15))
        t += static_cast<std::int64_t>(o.max_gap_hours * 3600 * (uniform(1000) / 1000.0));
      e.timestamp = format_timestamp(t, chance(0.1) ? static_cast<int>(1 + uniform(999999)) : 0);
      e.sender.address = crowd[uniform(crowd.size())];
      e.sender.name = "Person";
      for (const auto& p : crowd)
        if (chance(0.7)) (chance(0.7) ? e.to : e.cc).push_back({"", p});
      if (chance(0.2))
        e.cc.push_back({"", "p" + std::to_string(uniform(o.people)) + "@example.com"});
      mids.push_back("<m" + std::to_string(out.size()) + "@example.com>");
      e.threading.message_id = mids.back();
      if (i > 0 && chance(o.in_reply_to_share))
        e.threading.in_reply_to = chance(0.9) ? mids[uniform(i)] : std::string("<elsewhere>");
      if (chance(o.conversation_index_share)) {
        std::string ci = header;
        for (std::size_t level = std::min<std::size_t>(i, uniform(4)); level > 0; --level)
          ci += "0000000a00";
        e.threading.conversation_index = ci;
      }
      out.push_back(std::move(e));
    }
  }
  if (o.hostile) {
    for (std::size_t k = 0; k < out.size() / 10; ++k) {
      EventRecord& e = out[uniform(out.size())];
      switch (uniform(11)) {
        case 9:
        case 10: {  // two or three messages naming each other in a ring
          const std::size_t ring = 2 + uniform(2);
          std::vector<EventRecord*> members;
          for (std::size_t r = 0; r < ring; ++r) members.push_back(&out[uniform(out.size())]);
          for (std::size_t r = 0; r < ring; ++r)
            members[r]->threading.in_reply_to = members[(r + 1) % ring]->threading.message_id;
          break;
        }
        case 0:
          e.id.reset();
          break;
        case 1:
          e.id = "";
          break;
        case 2:
          e.id = out[uniform(out.size())].id;
          break;  // repeated id
        case 3:
          e.threading.in_reply_to = out[uniform(out.size())].threading.message_id;
          break;
        case 4:
          e.threading.in_reply_to = e.threading.message_id;
          break;
        case 5:
          e.threading.message_id = out[uniform(out.size())].threading.message_id;
          break;
        case 6:
          e.timestamp = chance(0.5) ? "garbage" : "2025-02-30T10:00:00";
          break;
        case 7:
          e.timestamp.reset();
          break;
        case 8:
          e.threading.conversation_index = "0102";
          break;
      }
    }
  }
  std::shuffle(out.begin(), out.end(), rng);
  // A loaded snapshot allocates its texts in array order: copy, so that memory looks the same.
  return std::vector<EventRecord>(out.begin(), out.end());
}

// Orphans without any header, all of one subject and one participant set, spread over a year:
// the heaviest input for the heuristic pass.
inline std::vector<EventRecord> generate_heuristic_worst_case(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<EventRecord> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    EventRecord& e = out[i];
    e.id = "H" + std::to_string(i);
    e.subject = i % 2 ? "RE: Weekly status" : "Weekly status";
    e.timestamp = format_timestamp(1735689600 + static_cast<std::int64_t>(rng() % (365 * 86400)));
    e.sender.address = "a@example.com";
    e.to = {{"", "b@example.com"}, {"", "c@example.com"}};
  }
  return out;
}

// Orphans without any header over a few subjects, a few participant sets (spelt in several
// cases and paddings) and times on a coarse grid of five days: many candidates of equal time
// and equal score, for the heuristic pass's tie rules. Some times are missing or broken.
inline std::vector<EventRecord> generate_heuristic_ties(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  static const char* kPrefixes[] = {"", "RE: ", "Fwd: ", "re:RE: "};
  static const std::vector<std::vector<std::string>> kCrowds = {
      {"a@example.com", "b@example.com"},
      {"A@Example.com ", "b@example.com", "c@example.com"},
      {"a@example.com", "c@example.com"},
      {" b@example.com", "c@example.com", "d@example.com"}};
  std::vector<EventRecord> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    EventRecord& e = out[i];
    e.id = "T" + std::to_string(i);
    e.subject = std::string(kPrefixes[rng() % 4]) + "Plan " + std::to_string(rng() % 6);
    const auto& crowd = kCrowds[rng() % kCrowds.size()];
    e.sender.address = crowd[0];
    for (std::size_t k = 1; k < crowd.size(); ++k) e.to.push_back({"", crowd[k]});
    switch (rng() % 40) {
      case 0:
        break;  // no time
      case 1:
        e.timestamp = "2025-13-01T00:00:00";
        break;
      default:
        e.timestamp = format_timestamp(1735689600 + static_cast<std::int64_t>(rng() % 120) * 3600);
    }
  }
  return out;
}

}  // namespace kivrel::testing
