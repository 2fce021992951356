#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "thread_builder/thread_node.h"

namespace kivrel {

// The audit trail of one thread, keys in order: threadId, subject ("(no subject)" when the
// root's is empty), generatedAt, kivrelVersion, indexedAt (`export_time` of `export_metadata`,
// null without one), thread {messageCount, firstTimestamp, lastTimestamp, dateRangeDays},
// participants (actor records), messages (flattened records), attachmentChains and
// reconstructionSummary {rfcLinked, outlookLinked, heuristicLinked, rootMessages}, and
// referencesLinked and quotedHeaderLinked where those opt-in passes linked any message.
// `root` is a forest root or a tree built on demand; only read. `generated_at` is the local
// timestamp text of the answer.
nlohmann::ordered_json _build_audit_trail(std::string_view thread_id, const ThreadNode& root,
                                          const nlohmann::ordered_json& export_metadata,
                                          std::string generated_at);

}  // namespace kivrel
