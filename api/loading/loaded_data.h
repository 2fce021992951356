#pragma once

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/search/event_set.h"
#include "api/search/search_index.h"
#include "reports/report_as_of.h"
#include "thread_builder/thread_builder.h"
#include "thread_builder/thread_gaps.h"

namespace kivrel::api {

class EventFacts;

// The lazily filled parts of "/meta", computed once per load.
struct MetaCache {
  std::size_t with_message_id = 0, with_in_reply_to = 0, with_cc = 0;
  std::optional<std::string> earliest, latest;  // absent: no event has a timestamp
};

// Everything one snapshot load produced. Published whole and never changed afterwards (apart
// from the meta cache, computed once), so a request that took it keeps a consistent view even
// while a reload replaces it.
struct LoadedData {
  std::shared_ptr<const EventArray> events = std::make_shared<const EventArray>();  // RAW_EVENTS
  nlohmann::ordered_json export_metadata = nlohmann::ordered_json::object();  // EXPORT_METADATA
  std::string export_version = "none";                                        // EXPORT_VERSION
  std::shared_ptr<const ThreadBuilder> builder;  // THREAD_BUILDER; null when building failed
  std::vector<const ThreadNode*> threads;        // THREADS, pointing into the builder
  ThreadSearchIndex search_index;                // THREAD_SEARCH_INDEX
  // The messages the mail names but the mailbox lacks; null when building failed.
  std::shared_ptr<const ThreadGaps> gaps;
  EventSet gap_events;  // the messages that name one of them (has:gaps), sized with the events

  const MetaCache& meta_cache() const;
  // The events' facet values (event_facts.h), made on first use.
  const EventFacts& event_facts() const;
  // The newest message not dated after the indexing run (the load's time when the snapshot
  // does not say when it was built), made on first use: what reports "as of latest" count from.
  const std::optional<NewestMessage>& newest_message() const;

 private:
  mutable std::once_flag meta_once_;
  mutable MetaCache meta_;
  mutable std::once_flag facts_once_;
  mutable std::shared_ptr<const EventFacts> facts_;
  mutable std::once_flag newest_once_;
  mutable std::optional<NewestMessage> newest_;
};

}  // namespace kivrel::api
