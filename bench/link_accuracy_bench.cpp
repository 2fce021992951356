// How right the links are, per method, with the opt-in passes off and on: reads every message
// of a mailbox through the mailbox layer and the indexer's extraction, builds the forest four
// times and, given the generator's truth file (JSON Lines with message_id, parent_id and
// dropped), counts the links whose parent is the real one. Without a truth file only the links
// per method are counted. Also times the forest build with the passes off and on.
//
//   [KIVREL_SAMPLE=N] [KIVREL_NO_QUOTES=1] link_accuracy_bench MAILBOX [TRUTH.jsonl]

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>

#include "foundation/unicode_text.h"
#include "indexer/mail_extraction.h"
#include "outlook/installation.h"
#include "outlook/outlook.h"
#include "quiet_stdout.h"
#include "thread_builder/thread_builder.h"
#include "thread_builder/thread_gaps.h"

namespace fs = std::filesystem;
using namespace kivrel;

namespace {

// Depth first: a folder's own items are appended before those of its subfolders, so the order of
// `out` follows the folder tree. An item from which no event can be extracted is skipped, and
// every message gets the same "in" and "bench" arguments whatever folder it lies in.
void read_folder(const outlook::Folder& folder, EventArray& out) {
  for (const outlook::Item& item : folder.Items())
    if (auto e = indexer::event_from_mail(item, "in", "bench")) out.push_back(std::move(*e));
  for (const outlook::Folder& sub : folder.Folders()) read_folder(sub, out);
}

// Takes one pair of angle brackets off, so "<a@b>" and "a@b" compare equal; "<>" and an id with
// only one bracket stay as they are. Both the truth's ids and the mailbox's go through here before
// they are compared or looked up. The result is a copy because callers pass views of temporaries
// such as `value_or("")`.
std::string strip(std::string_view id) {
  if (id.size() > 2 && id.front() == '<' && id.back() == '>') id = id.substr(1, id.size() - 2);
  return std::string(id);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s MAILBOX [TRUTH.jsonl]\n", argv[0]);
    return 2;
  }
  const fs::path mailbox = argv[1];
  // The process id keeps runs going on at the same time out of each other's folder.
  const fs::path work = fs::temp_directory_path() / ("kivrel-accuracy-" + std::to_string(getpid()));
  fs::create_directories(work);
  auto events = std::make_shared<EventArray>();
  {
    // Silent only to the end of this block, since the results printed later must reach stdout. The
    // installation and the session end with the block too, before their data directory is removed.
    bench::QuietStdout quiet;
    outlook::Profile profile;
    profile.stores.push_back({mailbox, "bench@example.org"});
    outlook::MailboxFilesOptions options;
    options.data_directory = work;
    auto inst = outlook::mailbox_files_installation(profile, options);
    outlook::ComSession com;
    const auto root =
        inst->create_application().GetNamespace("MAPI").DefaultStore().GetRootFolder();
    read_folder(root, *events);
  }
  fs::remove_all(work);
  // KIVREL_NO_QUOTES=1 drops the quoted headers, for the cost of everything else alone.
  if (std::getenv("KIVREL_NO_QUOTES"))
    for (EventRecord& e : *events) e.quoted_header.reset();
  // Counted after the optional reset above, so it is 0 when KIVREL_NO_QUOTES is set, to whatever
  // value.
  std::size_t quoted = 0;
  for (const EventRecord& e : *events) quoted += e.quoted_header.has_value();

  // Keys and values are stripped ids. An empty value means the truth knows the message has no
  // parent; a missing key means the truth says nothing about it.
  std::unordered_map<std::string, std::string> parent_of;     // Message-ID -> real parent's
  std::unordered_map<std::string, std::string> dropped_from;  // removed Message-ID -> sender
  std::size_t dropped = 0;
  if (argc > 2) {
    std::ifstream in(argv[2]);
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      const auto j = nlohmann::json::parse(line);
      // A dropped line goes on to `parent_of` as well, so a chain of real parents can be followed
      // through messages that were removed.
      if (j.value("dropped", false)) {
        ++dropped;
        dropped_from[strip(j["message_id"].get<std::string>())] =
            j["from"].is_string() ? j["from"].get<std::string>() : std::string();
      }
      // Null stands for no parent, but the key has to be there: `j` is const, and its operator[]
      // does not add missing keys. The same goes for "from" on a dropped line.
      const auto& p = j["parent_message_id"];
      parent_of[strip(j["message_id"].get<std::string>())] =
          p.is_string() ? strip(p.get<std::string>()) : std::string();
    }
  }
  std::printf("%zu messages read, %zu with a quoted header; truth for %zu (%zu dropped)\n",
              events->size(), quoted, parent_of.size(), dropped);

  // The four builders share this one array, read-only from here on, so they differ in their
  // options alone.
  const std::shared_ptr<const EventArray> shared = events;
  // KIVREL_SAMPLE=N prints the first N links of each opt-in method.
  const char* sample_env = std::getenv("KIVREL_SAMPLE");
  // Unset or not a number gives 0, which prints no samples. The limit starts afresh for each of
  // the four configurations.
  const std::size_t samples = sample_env ? std::strtoul(sample_env, nullptr, 10) : 0;
  for (const auto& [label, options] :
       std::initializer_list<std::pair<const char*, ThreadingOptions>>{
           {"both off", {}},
           {"references on", {.use_references = true}},
           {"quoted headers on", {.use_quoted_headers = true}},
           {"both on", {.use_references = true, .use_quoted_headers = true}}}) {
    ThreadBuilder builder(shared, options);
    // Starts after the builder is constructed, so the figure covers build() and the silencing of
    // stdout around it.
    const auto started = std::chrono::steady_clock::now();
    {
      bench::QuietStdout quiet;
      builder.build();
    }
    const double build_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const auto gaps_started = std::chrono::steady_clock::now();
    // Reads the forest that build() has just made, so it has to come after it.
    const ThreadGaps gaps = ThreadGaps::find(builder);
    const double gaps_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - gaps_started).count();
    // Per method: links, right parent, a real ancestor (the right thread, above the message).
    struct Counts {
      std::size_t links = 0, right = 0, ancestor = 0;
    };
    std::map<std::string, Counts> per_method;
    // Climbs the truth's parents, not the forest's. With c under b under a, is_ancestor(c, a) sees
    // b first, then a, and returns true; a reply linked to its grandparent because its parent was
    // removed therefore counts here though not as right. The step limit ends the climb should the
    // truth contain a cycle.
    const auto is_ancestor = [&](std::string mid, const std::string& candidate) {
      for (int steps = 0; steps < 10000; ++steps) {
        const auto it = parent_of.find(mid);
        if (it == parent_of.end() || it->second.empty()) return false;
        if (it->second == candidate) return true;
        mid = it->second;
      }
      return false;
    };
    std::size_t roots = 0, real_roots_right = 0;
    for (const ThreadNode* n : builder.nodes()) {
      const std::string mid = strip(n->message_id.value_or(""));
      const auto truth = parent_of.find(mid);
      if (!n->parent) {
        ++roots;
        // Being a root is right when the truth gives no parent, or gives one that the builder
        // cannot find. The brackets that strip() took off are put back for the lookup.
        if (truth != parent_of.end() &&
            (truth->second.empty() || !builder.find_by_message_id("<" + truth->second + ">")))
          ++real_roots_right;
        continue;
      }
      const std::string method(connection_method_text(n->connection_method));
      Counts& c = per_method[method];
      // A few links of the opt-in methods, for checking by hand.
      if (c.links < samples && (method == "references" || method == "quoted-header"))
        std::printf("  sample %s: \"%.*s\" %.*s -> \"%.*s\" %.*s\n", method.c_str(),
                    static_cast<int>(n->subject.size()), n->subject.data(),
                    static_cast<int>(n->message_id.value_or("").size()),
                    n->message_id.value_or("").data(), static_cast<int>(n->parent->subject.size()),
                    n->parent->subject.data(),
                    static_cast<int>(n->parent->message_id.value_or("").size()),
                    n->parent->message_id.value_or("").data());
      // Raised after the sample test, which sees only the links before this one: with
      // KIVREL_SAMPLE=2 it prints at 0 and 1 and stops at 2.
      ++c.links;
      const std::string parent = strip(n->parent->message_id.value_or(""));
      // A message the truth does not list still counts as a link, so it lowers both percentages.
      if (truth != parent_of.end() && parent == truth->second) ++c.right;
      if (truth != parent_of.end() && is_ancestor(mid, parent)) ++c.ancestor;
    }
    // How the quotes fare where In-Reply-To knows the parent: matched, and matched to it.
    std::size_t quoting = 0, matched = 0, header_checked = 0, header_agrees = 0;
    for (const ThreadNode* n : builder.nodes()) {
      if (!n->event->quoted_header) continue;
      ++quoting;
      // Asked in every configuration, including those where quoted headers make no links.
      const ThreadNode* m = builder.quoted_header_match(*n);
      if (m) ++matched;
      // A few quotes that match nothing although In-Reply-To names their parent.
      if (!m && n->parent && n->connection_method == ConnectionMethod::kInReplyTo &&
          header_checked < samples) {
        const QuotedHeaderRecord& q = *n->event->quoted_header;
        const EventRecord& p = *n->parent->event;
        std::printf(
            "  unmatched quote: %s <%s> \"%s\" [%s] %s | parent %s <%s> \"%s\" %s; reply \"%s\" "
            "%s\n",
            q.name.value_or("").c_str(), q.address.value_or("").c_str(),
            q.subject.value_or("").c_str(), q.sent_text.value_or("").c_str(),
            q.sent_local.value_or("-").c_str(), p.sender.name.value_or("").c_str(),
            p.sender.address.value_or("").c_str(), p.subject.c_str(),
            p.timestamp.value_or("-").c_str(), n->event->subject.c_str(),
            n->event->timestamp.value_or("-").c_str());
      }
      // Only In-Reply-To links serve as the yardstick, since their parent was found without the
      // quote; a link made from the quote would merely confirm itself.
      if (m && n->parent && n->connection_method == ConnectionMethod::kInReplyTo) {
        ++header_checked;
        header_agrees += m == n->parent;
      }
    }
    std::printf(
        "\n%s: forest %.3fs, gaps %.3fs, %zu missing, %zu roots; %zu quotes, %zu match "
        "a present message, %zu of %zu on In-Reply-To links name that parent",
        label, build_s, gaps_s, gaps.missing().size(), roots, quoting, matched, header_agrees,
        header_checked);
    if (!parent_of.empty())
      std::printf(" (%zu of them have no present real parent)", real_roots_right);
    std::printf("\n");
    // Also keeps the division by `dropped_from.size()` below from having a zero divisor.
    if (!dropped_from.empty()) {
      // The removed messages the gap pass names, and whose probable sender is the real one.
      std::size_t found = 0, sender_right = 0, quoted_right = 0, quoted = 0;
      for (const MissingMessage& m : gaps.missing()) {
        if (!m.message_id) continue;
        const auto it = dropped_from.find(strip(*m.message_id));
        // A missing message that the truth does not list as dropped is left out of these figures.
        if (it == dropped_from.end()) continue;
        ++found;
        const bool right = m.sender && unicode::lower(*m.sender) == unicode::lower(it->second);
        sender_right += right;
        // The comma makes both additions depend on the condition. `quoted` is this block's own
        // count, not the number of quoted headers above.
        if (m.sender_quoted) ++quoted, quoted_right += right;
      }
      std::printf(
          "  removed messages: %zu, found %zu (%.1f%%), probable sender right for %zu "
          "(%.1f%% of found); from a quoted header %zu, right %zu\n",
          dropped_from.size(), found, 100.0 * found / dropped_from.size(), sender_right,
          100.0 * sender_right / std::max<std::size_t>(found, 1), quoted, quoted_right);
    }
    std::size_t all_links = 0, all_right = 0;
    // The map is sorted by method name, so methods come in the same order for each configuration.
    for (const auto& [method, c] : per_method) {
      all_links += c.links, all_right += c.right;
      const double links = static_cast<double>(std::max<std::size_t>(c.links, 1));
      // The percentages are shares of the links made, not of all messages: 150 right out of 200
      // links gives 75.0%, however many messages stayed roots.
      if (parent_of.empty())
        std::printf("  %-20s %7zu links\n", method.c_str(), c.links);
      else
        std::printf(
            "  %-20s %7zu links, %7zu right parent (%.1f%%), %7zu a real ancestor "
            "(%.1f%%)\n",
            method.c_str(), c.links, c.right, 100.0 * c.right / links, c.ancestor,
            100.0 * c.ancestor / links);
    }
    // Each node with a parent was counted under exactly one method, so `all_links` is also the
    // number of linked messages, and the rest are the roots.
    if (!parent_of.empty())
      std::printf("  %-20s %7zu links, %7zu right (%.1f%%); %zu of %zu messages linked\n", "all",
                  all_links, all_right, 100.0 * all_right / std::max<std::size_t>(all_links, 1),
                  all_links, builder.nodes().size());
    else
      std::printf("  %-20s %7zu links of %zu messages (%.1f%%)\n", "all", all_links,
                  builder.nodes().size(),
                  100.0 * all_links / std::max<std::size_t>(builder.nodes().size(), 1));
  }
  return 0;
}
