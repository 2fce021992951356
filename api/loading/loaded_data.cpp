/*
 * Works out two summaries of the loaded events on first use and keeps them. Each has its own
 * once-flag, so concurrent callers wait for one computation, and later changes to the events are
 * not reflected.
 */
#include "api/loading/loaded_data.h"

#include <algorithm>

#include "foundation/local_time.h"
#include "reports/report_time.h"

namespace kivrel::api {

const MetaCache& LoadedData::meta_cache() const {
  std::call_once(meta_once_, [this] {
    for (const EventRecord& e : *events) {
      if (e.threading.message_id && !e.threading.message_id->empty()) ++meta_.with_message_id;
      if (e.threading.in_reply_to && !e.threading.in_reply_to->empty()) ++meta_.with_in_reply_to;
      if (!e.cc.empty()) ++meta_.with_cc;
      if (e.timestamp && !e.timestamp->empty()) {
        const std::string& t = *e.timestamp;
        // Compared as text, which follows time only while the timestamps share one layout and
        // offset.
        if (!meta_.earliest || t < *meta_.earliest) meta_.earliest = t;
        if (!meta_.latest || t > *meta_.latest) meta_.latest = t;
      }
    }
  });
  return meta_;
}

const std::optional<NewestMessage>& LoadedData::newest_message() const {
  std::call_once(newest_once_, [this] {
    std::optional<std::int64_t> run = indexing_run_time(export_metadata);
    if (!run) {
      // Without a recorded run time the present moment stands in; if that fails to parse, `run`
      // stays empty.
      if (const auto now = parse_report_timestamp(now_local_timestamp())) run = now->sort_us();
    }
    newest_ = newest_indexed_message(*events, run);
  });
  return newest_;
}

}  // namespace kivrel::api
