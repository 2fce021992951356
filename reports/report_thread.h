#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/event_record.h"
#include "thread_builder/thread_node.h"

namespace kivrel {

// One thread as the reports over many threads read it: its messages' events in the two orders
// they need, made once per request instead of flattening the thread into JSON for every
// question. The events are those of the loaded snapshot (not copied); `root` keeps them alive.
struct ReportThread {
  std::shared_ptr<const ThreadNode> root;
  // Depth-first, parent before children, children in link order.
  std::vector<const EventRecord*> walk;
  // The order of the flattened messages: timestamp text ascending, a missing timestamp first,
  // equal ones in walk order.
  std::vector<const EventRecord*> chronological;
};

ReportThread make_report_thread(std::shared_ptr<const ThreadNode> root);
std::vector<ReportThread> make_report_threads(
    std::span<const std::shared_ptr<const ThreadNode>> roots);

// An address as the reports compare it: lower-cased and trimmed.
std::string address_key(std::string_view address);
// The sender's address as address_key gives it; empty when the sender has none.
std::string sender_key(const EventRecord& event);
// The stored timestamp text; empty when absent.
std::string_view timestamp_text(const EventRecord& event);
// The root's id, empty when it has none.
std::string thread_id_of(const ThreadNode& root);
// The root message's subject, or "(no subject)" when it is empty.
std::string subject_or_placeholder(const ThreadNode& root);

}  // namespace kivrel
