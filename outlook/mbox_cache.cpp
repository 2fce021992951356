/*
 * Turns mbox listings into lines of text and back, holding them in between in one map by file key.
 * lookup() and record() both go through load(), which fills the map from disk once, on first use.
 * A caller stamps the file, asks lookup(), and on a miss lists the messages itself and hands them
 * to record() with the stamp. Changes only set dirty_, and save() writes the whole map when that
 * is set, at the latest on destruction. Nothing here locks, so the calls must not overlap.
 */
#include "outlook/mbox_cache.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <system_error>

#include "foundation/atomic_file.h"
#include "outlook/cache_lines.h"
#include "outlook/file_reader.h"

namespace kivrel::outlook::files {

namespace fields = cache_lines;

MboxCache::MboxCache(std::filesystem::path file) : file_(std::move(file)) {}

MboxCache::~MboxCache() {
  save();
}

std::optional<MboxCache::Stamp> MboxCache::stamp_of(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a linked mbox gets the stamp of its target.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return Stamp{static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size),
               fields::nanoseconds(st.st_mtim), fields::nanoseconds(st.st_ctim)};
}

// The text: the header line, then each file as a line
// "\t{key}\t{inode}\t{size}\t{mtime}\t{ctime}\t{count}" followed by its count messages, one line
// each: "{offset}\t{length}\t{from-line date}\t{sent}\t{received}" ("-" for a missing date).
void MboxCache::load() {
  if (loaded_) return;
  // Set before reading, so a failed read is not retried and a later call cannot load over entries
  // recorded since.
  loaded_ = true;
  std::string text;
  try {
    text = read_file(file_.string(), std::size_t{1} << 31);
  } catch (const std::exception&) {
    return;  // no cache yet
  }
  const std::string header = fields::header_line("kivrel-mbox-messages 1");
  if (text.compare(0, header.size(), header) != 0) {
    dirty_ = true;  // another format or TZ: replaced by this run's listing
    return;
  }
  std::string_view rest(text);
  rest.remove_prefix(header.size());
  const auto damaged = [&] {  // trust none of it
    files_.clear();
    dirty_ = true;
  };
  while (!rest.empty()) {
    std::string_view key, inode, size, mtime, ctime, count;
    File f;
    std::size_t n = 0;
    // The leading tab tells a file line from a message line. With a count of 2 before three
    // message lines, the third is taken here, starts with a digit and is rejected.
    if (rest.front() != '\t') return damaged();
    rest.remove_prefix(1);
    if (!fields::next_field(rest, key, '\t') || !fields::next_field(rest, inode, '\t') ||
        !fields::next_field(rest, size, '\t') || !fields::next_field(rest, mtime, '\t') ||
        !fields::next_field(rest, ctime, '\t') || !fields::next_field(rest, count, '\n') ||
        !fields::number(inode, f.stamp.inode) || !fields::number(size, f.stamp.size) ||
        !fields::number(mtime, f.stamp.mtime_ns) || !fields::number(ctime, f.stamp.ctime_ns) ||
        !fields::number(count, n))
      return damaged();
    // Checked before the resize, so a corrupt count cannot ask for memory out of proportion to the
    // mbox.
    if (n > f.stamp.size) return damaged();  // more messages than bytes
    f.messages.resize(n);
    for (Message& m : f.messages) {
      std::string_view offset, length, file_time, sent, received;
      // The offset is tested first so that size - offset cannot wrap below zero. With size 1000
      // and offset 900, a length of 100 passes and 101 does not.
      if (!fields::next_field(rest, offset, '\t') || !fields::next_field(rest, length, '\t') ||
          !fields::next_field(rest, file_time, '\t') || !fields::next_field(rest, sent, '\t') ||
          !fields::next_field(rest, received, '\n') || !fields::number(offset, m.offset) ||
          !fields::number(length, m.length) || !fields::optional_number(file_time, m.file_time) ||
          !fields::optional_number(sent, m.sent) ||
          !fields::optional_number(received, m.received) || m.offset > f.stamp.size ||
          m.length > f.stamp.size - m.offset)
        return damaged();
    }
    files_.insert_or_assign(std::string(key), std::move(f));
  }
}

// The pointer leads into the map: it holds until record() replaces or erases the same key. A stale
// entry stays until then.
const std::vector<MboxCache::Message>* MboxCache::lookup(const std::string& key,
                                                         const Stamp& stamp) {
  load();
  const auto it = files_.find(key);
  if (it == files_.end() || !(it->second.stamp == stamp)) return nullptr;
  return &it->second.messages;
}

void MboxCache::record(const std::string& key, const Stamp& stamp, std::vector<Message> messages) {
  load();
  // Such a key would break the line format, so its file is listed anew each run.
  if (key.find_first_of("\t\n") != std::string::npos) return;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t settled = fields::nanoseconds(now) - fields::kSettledNs;
  const auto it = files_.find(key);
  // Either time being too recent is enough, and one in the future counts as recent too. An entry
  // already held is dropped.
  if (stamp.mtime_ns >= settled || stamp.ctime_ns >= settled) {
    if (it != files_.end()) {
      files_.erase(it);
      dirty_ = true;
    }
    return;
  }
  // An identical listing leaves dirty_ alone, sparing a rewrite.
  if (it != files_.end() && it->second.stamp == stamp && it->second.messages == messages) return;
  files_.insert_or_assign(key, File{stamp, std::move(messages)});
  dirty_ = true;
}

void MboxCache::save() noexcept {
  try {
    if (!dirty_ || file_.empty()) return;
    std::string out = fields::header_line("kivrel-mbox-messages 1");
    // Enough for any 64-bit number, at most 20 characters with its sign, so to_chars cannot run
    // out of room.
    char number_text[24];
    const auto put = [&](auto v) {
      const auto r = std::to_chars(number_text, number_text + sizeof number_text, v);
      out.append(number_text, r.ptr);
    };
    const auto put_date = [&](const std::optional<std::int64_t>& v) {
      if (v) {
        put(*v);
      } else {
        out += '-';
      }
    };
    for (const auto& [key, f] : files_) {
      out += '\t';
      out += key;
      for (const std::uint64_t v : {f.stamp.inode, f.stamp.size}) {
        out += '\t';
        put(v);
      }
      for (const std::int64_t v : {f.stamp.mtime_ns, f.stamp.ctime_ns}) {
        out += '\t';
        put(v);
      }
      out += '\t';
      put(f.messages.size());
      out += '\n';
      for (const Message& m : f.messages) {
        put(m.offset);
        out += '\t';
        put(m.length);
        out += '\t';
        put_date(m.file_time);
        out += '\t';
        put_date(m.sent);
        out += '\t';
        put_date(m.received);
        out += '\n';
      }
    }
    write_file_atomically(file_, out);
    // Reached only after a successful write; after a failure the next save() tries again.
    dirty_ = false;
  } catch (...) {
    // The next run lists the files again.
  }
}

}  // namespace kivrel::outlook::files
