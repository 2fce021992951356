#include "api/loading/loaded_data.h"

#include <algorithm>

namespace kivrel::api {

const MetaCache& LoadedData::meta_cache() const {
  std::call_once(meta_once_, [this] {
    for (const EventRecord& e : *events) {
      if (e.threading.message_id && !e.threading.message_id->empty()) ++meta_.with_message_id;
      if (e.threading.in_reply_to && !e.threading.in_reply_to->empty()) ++meta_.with_in_reply_to;
      if (!e.cc.empty()) ++meta_.with_cc;
      if (e.timestamp && !e.timestamp->empty()) {
        const std::string& t = *e.timestamp;
        if (!meta_.earliest || t < *meta_.earliest) meta_.earliest = t;
        if (!meta_.latest || t > *meta_.latest) meta_.latest = t;
      }
    }
  });
  return meta_;
}

}  // namespace kivrel::api
