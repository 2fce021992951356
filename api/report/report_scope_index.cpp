/*
 * Presents one load's search index as the set of threads a brief can choose from, with tests by
 * text and by participant domain. Entries are addressed by their position in the index, and each
 * test works on the events belonging to that position. The adapter shares ownership of the load,
 * so the views and references it takes from there stay valid while it exists. A separate function
 * assembles the coverage block from the export metadata and the cached event span.
 */
#include "api/report/report_scope_index.h"

#include <algorithm>

#include "foundation/unicode_text.h"

namespace kivrel::api {

namespace {

// The cast matters where char is signed: bytes from 0x80 up would be negative and pass the
// comparison.
bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// `address` (trimmed, lower-cased) ends with `suffix` ("@" + lower-case domain). Addresses are
// nearly always ASCII, which is compared in place; others are lower-cased first.
bool address_in(std::string_view address, std::string_view suffix) {
  address = unicode::trim(address);
  if (!is_ascii(address)) return unicode::lower(address).ends_with(suffix);
  return address.size() >= suffix.size() &&
         unicode::iequals(address.substr(address.size() - suffix.size()), suffix);
}

class SearchIndexScope final : public ScopeIndex {
 public:
  explicit SearchIndexScope(std::shared_ptr<const LoadedData> data) : data_(std::move(data)) {}

  std::size_t size() const override { return index().size(); }
  std::string thread_id(std::size_t i) const override {
    return index().entry(i).root->get_thread_id();
  }
  std::string_view last_timestamp(std::size_t i) const override {
    return index().entry(i).last_timestamp;
  }
  std::function<bool(std::size_t)> text_matcher(
      const std::vector<std::string>& tokens) const override {
    // The tokens are looked up once here and the sets reused for each thread tested; the shared
    // pointer lets copies of the returned function use the same sets.
    auto per_token =
        std::make_shared<const std::vector<EventSet>>(index().events_per_token(tokens));
    // Captures `this`, so the function must not be called after the scope index is destroyed.
    return [this, per_token](std::size_t i) { return index().thread_matches(i, *per_token); };
  }
  bool has_participant_in_domain(std::size_t i, std::string_view domain) const override {
    const std::string suffix = "@" + std::string(domain);
    const EventArray& events = *data_->events;
    for (std::uint32_t e : index().thread_events(i)) {
      const EventRecord& ev = events[e];
      // The sender's address is optional, unlike those of recipients, and is tested before any
      // list is walked.
      if (ev.sender.address && address_in(*ev.sender.address, suffix)) return true;
      for (const auto* list : {&ev.to, &ev.cc, &ev.bcc})
        for (const RecipientRecord& r : *list)
          if (address_in(r.address, suffix)) return true;
    }
    return false;
  }
  std::shared_ptr<const ThreadNode> find_root(std::string_view id) const override {
    return data_->builder->get_thread_by_id(id);
  }

 private:
  const ThreadSearchIndex& index() const { return data_->search_index; }
  std::shared_ptr<const LoadedData> data_;
};

}  // namespace

std::unique_ptr<ScopeIndex> make_scope_index(std::shared_ptr<const LoadedData> data) {
  // The builder is checked here because find_root uses it without a test of its own.
  if (!data || !data->builder || data->search_index.size() == 0) return nullptr;
  return std::make_unique<SearchIndexScope>(std::move(data));
}

nlohmann::ordered_json coverage_of(const LoadedData& data) {
  const MetaCache& meta = data.meta_cache();
  return _get_index_coverage_disclosure(data.export_metadata,
                                        EventSpan{meta.earliest, meta.latest});
}

}  // namespace kivrel::api
