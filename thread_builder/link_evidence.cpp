/*
 * Scores a pair of events by the share of participants they have in common, reduced by the time
 * between them. Gap and score are filled in only when both times parse, so an undated pair keeps a
 * score of 0.
 */
#include "thread_builder/link_evidence.h"

#include <algorithm>
#include <iterator>

#include "thread_builder/thread_builder.h"

namespace kivrel {

namespace {

std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

// The time decay of the heuristic pass: linear, reaching zero a week before the message.
constexpr double kDecayHours = 168.0;

}  // namespace

HeuristicEvidence heuristic_evidence(const EventRecord& child, const EventRecord& parent) {
  HeuristicEvidence ev;
  ev.subject = ThreadBuilder::_normalize_subject(child.subject);
  const std::vector<std::string> mine = ThreadBuilder::_get_participants(child);
  const std::vector<std::string> theirs = ThreadBuilder::_get_participants(parent);
  // set_intersection needs both lists sorted in the same order.
  std::set_intersection(mine.begin(), mine.end(), theirs.begin(), theirs.end(),
                        std::back_inserter(ev.shared));
  // Size of the union: 2 and 3 addresses with 2 shared give 3.
  ev.participant_count = mine.size() + theirs.size() - ev.shared.size();
  const auto t_child = ThreadBuilder::_parse_timestamp(view_of(child.timestamp));
  const auto t_parent = ThreadBuilder::_parse_timestamp(view_of(parent.timestamp));
  if (t_child && t_parent) {
    const std::int64_t gap_us = t_child->sort_us() - t_parent->sort_us();
    ev.gap_seconds = gap_us / 1000000;
    const double hours = static_cast<double>(gap_us < 0 ? -gap_us : gap_us) / 1e6 / 3600.0;
    // Two shared of three at 24 hours give 2/3 × (1 - 24/168) = 0.571. The max with 1 avoids
    // dividing by zero for two empty sets.
    ev.score = static_cast<double>(ev.shared.size()) /
               static_cast<double>(std::max<std::size_t>(ev.participant_count, 1)) *
               std::max(0.0, 1.0 - hours / kDecayHours);
  }
  return ev;
}

}  // namespace kivrel
