/*
 * Flattens a thread tree into two event lists, one in tree order and one in time order, and gives
 * the text forms under which reports compare addresses and show ids and subjects. Both lists hold
 * the same pointers, so they have the same length and differ in order alone.
 */
#include "reports/report_thread.h"

#include <algorithm>

#include "foundation/unicode_text.h"

namespace kivrel {

// The root must not be null, since the walk reads its event at once.
ReportThread make_report_thread(std::shared_ptr<const ThreadNode> root) {
  ReportThread t;
  // Explicit stack: reply chains can be deep enough to make recursion a risk.
  std::vector<const ThreadNode*> stack{root.get()};
  while (!stack.empty()) {
    const ThreadNode* n = stack.back();
    stack.pop_back();
    t.walk.push_back(n->event);
    // Pushing in reverse makes the first child the next one popped: children b and c are pushed as
    // c, b, and the whole subtree of b is walked before c.
    for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) stack.push_back(*it);
  }
  t.chronological = t.walk;
  // The sort must be stable: it alone keeps a parent ahead of a reply that carries the same
  // timestamp text.
  std::stable_sort(t.chronological.begin(), t.chronological.end(),
                   [](const EventRecord* a, const EventRecord* b) {
                     return timestamp_text(*a) < timestamp_text(*b);
                   });
  t.root = std::move(root);
  return t;
}

std::vector<ReportThread> make_report_threads(
    std::span<const std::shared_ptr<const ThreadNode>> roots) {
  std::vector<ReportThread> out;
  out.reserve(roots.size());
  for (const auto& root : roots) out.push_back(make_report_thread(root));
  return out;
}

std::string address_key(std::string_view address) {
  return std::string(unicode::trim(unicode::lower(address)));
}

// A stored address of blanks gives the same empty key as a missing one.
std::string sender_key(const EventRecord& event) {
  return event.sender.address ? address_key(*event.sender.address) : std::string();
}

// The view points into the event and must not outlive it.
std::string_view timestamp_text(const EventRecord& event) {
  return event.timestamp ? std::string_view(*event.timestamp) : std::string_view();
}

std::string thread_id_of(const ThreadNode& root) {
  return root.email_id ? std::string(*root.email_id) : std::string();
}

std::string subject_or_placeholder(const ThreadNode& root) {
  return root.event->subject.empty() ? std::string("(no subject)") : root.event->subject;
}

}  // namespace kivrel
