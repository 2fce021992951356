/*
 * Turns one thread into one JSON record. The tree is flattened once, and that array of messages
 * feeds the participants, the attachment chains and the counts of how messages were linked, so
 * these sections describe the same messages. It is moved into the result after the three have read
 * it. The time range and subject come from the root node instead, and the index time from the
 * export metadata.
 */
#include "reports/audit_trail.h"

#include "foundation/version.h"
#include "reports/actor_classification.h"
#include "reports/message_flattening.h"
#include "reports/report_time.h"
#include "reports/version_chains.h"
#include "thread_builder/json_object.h"
#include "thread_builder/thread_builder.h"

namespace kivrel {

using nlohmann::ordered_json;

namespace {

ordered_json reconstruction_summary(const ordered_json& messages) {
  int rfc = 0, outlook = 0, heuristic = 0, references = 0, quoted = 0, roots = 0;
  for (const ordered_json& m : messages) {
    // get_ref throws when the field is not a string; the flattening writes it as text. A method
    // that matches none of the five names adds to no link count.
    const std::string& method = m["connectionMethod"].get_ref<const std::string&>();
    if (method == "in-reply-to")
      ++rfc;
    else if (method == "conversation-index")
      ++outlook;
    else if (method == "heuristic")
      ++heuristic;
    else if (method == "references")
      ++references;
    else if (method == "quoted-header")
      ++quoted;
    // Counted apart from the method, so the root total does not depend on a root's link text.
    if (m["isRoot"].get<bool>()) ++roots;
  }
  ordered_json summary = JsonObject(6)
                             .add("rfcLinked", rfc)
                             .add("outlookLinked", outlook)
                             .add("heuristicLinked", heuristic)
                             .add("rootMessages", roots)
                             .done();
  // The opt-in passes' counts only where they linked something, so that with them off the
  // summary stays as it always was.
  if (references) summary["referencesLinked"] = references;
  if (quoted) summary["quotedHeaderLinked"] = quoted;
  return summary;
}

}  // namespace

ordered_json _build_audit_trail(std::string_view thread_id, const ThreadNode& root,
                                const ordered_json& export_metadata, std::string generated_at) {
  ordered_json messages = _flatten_thread_messages(root);
  ordered_json participants = _classify_actors_server_side(messages);
  ordered_json chains = _build_attachment_version_chains(messages);
  ordered_json summary = reconstruction_summary(messages);

  // The root's own time, not the earliest among the messages; without one the text is empty and
  // the range is 0 days.
  const std::string first = root.timestamp ? std::string(*root.timestamp) : std::string();
  const std::string last = ThreadBuilder::_get_thread_latest_timestamp(root);
  // Spans that cannot be measured (a missing or unreadable time) count as no days.
  const std::int64_t range_days =
      first.empty() || last.empty() ? 0 : whole_days_between(first, last).value_or(0);

  ordered_json indexed_at = nullptr;
  // Metadata that is not an object, or an export time that is not text, leaves the field null.
  if (export_metadata.is_object()) {
    const auto it = export_metadata.find("export_time");
    if (it != export_metadata.end() && it->is_string()) indexed_at = *it;
  }
  const std::string subject(root.subject);
  // Taken before the array is moved into the record below.
  const std::size_t count = messages.size();
  return JsonObject(10)
      .add("threadId", std::string(thread_id))
      .add("subject", subject.empty() ? std::string("(no subject)") : subject)
      .add("generatedAt", std::move(generated_at))
      .add("kivrelVersion", kProgramVersion)
      .add("indexedAt", std::move(indexed_at))
      .add("thread", JsonObject(4)
                         .add("messageCount", count)
                         .add("firstTimestamp", first)
                         .add("lastTimestamp", last)
                         .add("dateRangeDays", range_days)
                         .done())
      .add("participants", std::move(participants))
      .add("messages", std::move(messages))
      .add("attachmentChains", std::move(chains))
      .add("reconstructionSummary", std::move(summary))
      .done();
}

}  // namespace kivrel
