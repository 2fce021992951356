/*
 * Gives the mailbox-file sources their shared identifiers and traversal. A path is hashed into a
 * store id, which is joined with a locator and hex-encoded into an EntryID. Lookup reverses this:
 * the EntryID is parsed, its store id compared, and the folder tree walked until a message carries
 * the same EntryID. The rest decodes folder names, fills message references in parallel and picks
 * an opener by the kind of source found at a path.
 */
#include "outlook/source_common.h"

#include <glib.h>

#include "foundation/unicode_text.h"
#include "outlook/encoded_words.h"
#include "outlook/installation.h"
#include "outlook/text_util.h"
#include "outlook/worker_pool.h"

namespace kivrel::outlook::files {

namespace {

constexpr std::string_view kEntryPrefix = "4B5631";  // "KV1"

// The caller supplies the starting state `h`, so one pass's result can seed another.
std::uint64_t fnv1a(std::string_view s, std::uint64_t h) {
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

std::string path_store_id(const std::string& canonical_path) {
  std::uint64_t a = fnv1a(canonical_path, 14695981039346656037ull);
  // Seeding the second pass from the first yields another 64 bits, making a 128-bit id that
  // depends only on the path text.
  std::uint64_t b = fnv1a(canonical_path, a ^ 0x9E3779B97F4A7C15ull);
  std::uint8_t bytes[16];
  for (int i = 0; i < 8; ++i) {
    // Most significant byte first: i = 0 shifts by 56, i = 7 by 0. The 16 bytes become 32 hex
    // digits.
    bytes[i] = static_cast<std::uint8_t>(a >> (56 - 8 * i));
    bytes[8 + i] = static_cast<std::uint8_t>(b >> (56 - 8 * i));
  }
  return hex_upper(bytes, 16);
}

std::string make_entry_id(const std::string& store_id, const std::string& locator) {
  // Parsing splits at the first \x1f, so `store_id` must not contain one; the locator may.
  std::string raw = store_id + '\x1f' + locator;
  return std::string(kEntryPrefix) +
         hex_upper(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size());
}

bool parse_entry_id(std::string_view entry_id, std::string& store_id, std::string& locator) {
  if (entry_id.size() < kEntryPrefix.size() ||
      !unicode::iequals(entry_id.substr(0, kEntryPrefix.size()), kEntryPrefix))
    return false;
  // The outputs are assigned only once the separator is found, so a false return leaves both
  // untouched.
  Bytes b = bytes_from_hex(entry_id.substr(kEntryPrefix.size()));
  std::string raw(b.begin(), b.end());
  auto sep = raw.find('\x1f');
  if (sep == std::string::npos) return false;
  store_id = raw.substr(0, sep);
  locator = raw.substr(sep + 1);
  return true;
}

std::string decode_mutf7(std::string_view name) {
  if (name.find('&') == std::string_view::npos) return std::string(name);
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '&') {
      out += name[i];
      continue;
    }
    auto end = name.find('-', i + 1);
    if (end == std::string_view::npos) {
      out.append(name.substr(i));
      break;
    }
    if (end == i + 1) {
      out += '&';
      i = end;
      continue;
    }
    // For "Entw&APw-rfe" this takes "APw", which decodes to the bytes 00 FC, the UTF-16BE form of
    // "ü".
    std::string b64(name.substr(i + 1, end - i - 1));
    for (auto& c : b64)
      if (c == ',') c = '/';
    std::string utf16 = base64_decode(b64);
    // Clearing the low bit of the length drops an odd trailing byte, since UTF-16 units take two.
    // If conversion fails, the run is kept as written, from '&' through '-'.
    gchar* utf8 = g_convert(utf16.data(), static_cast<gssize>(utf16.size() & ~std::size_t{1}),
                            "UTF-8", "UTF-16BE", nullptr, nullptr, nullptr);
    if (utf8) {
      out += utf8;
      g_free(utf8);
    } else {
      out.append(name.substr(i, end - i + 1));
    }
    i = end;
  }
  return out;
}

void for_each_parallel(std::vector<MessageRef>& refs, const std::weak_ptr<WorkerPool>& weak,
                       const std::function<void(MessageRef&)>& fill) {
  auto pool = weak.lock();
  if (!pool || pool->size() == 0 || refs.size() < 64) {
    for (auto& r : refs) try {
        fill(r);
      } catch (const std::exception&) {
      }
    return;
  }
  std::size_t chunks = pool->size() * 4;
  // Rounds up so every reference is covered: 4 workers and 100 references give 16 chunks of 7,
  // hence 15 tasks, the last holding 2.
  std::size_t per = (refs.size() + chunks - 1) / chunks;
  std::vector<std::shared_future<void>> done;
  for (std::size_t start = 0; start < refs.size(); start += per) {
    std::size_t end = std::min(refs.size(), start + per);
    done.push_back(pool->submit([&refs, &fill, start, end] {
      // A reference that cannot be read keeps its dates empty (sorted last).
      for (std::size_t i = start; i < end; ++i) try {
          fill(refs[i]);
        } catch (const std::exception&) {
        }
    }));
  }
  // The tasks hold `refs` and `fill` by reference, so all must finish before this returns. Their
  // ranges don't overlap.
  for (auto& d : done) d.get();
}

bool walk_folders(const std::shared_ptr<SourceFolder>& f,
                  const std::function<bool(const std::shared_ptr<SourceFolder>&)>& visit) {
  if (visit(f)) return true;
  for (auto& c : f->children())
    if (walk_folders(c, visit)) return true;
  return false;
}

std::shared_ptr<StoreSource> open_source(const std::string& path, const std::string& display_name,
                                         const SourceOptions& options) {
  std::string kind = source_kind(path);
  if (kind == "pst" || kind == "ost") return open_pst_source(path, display_name, options);
  if (kind == "mbox") return open_mbox_source(path, display_name, options);
  if (kind == "maildir" || kind == "eml" || kind == "mh")
    return open_directory_source(path, kind, display_name, options);
  throw OutlookError(hresult::kNotFound, "No mailbox was found at " + path + ".");
}

std::pair<std::shared_ptr<SourceFolder>, MessageRef> find_by_entry_id(
    const std::shared_ptr<SourceFolder>& root, const std::string& store_id,
    const std::string& entry_id,
    const std::function<bool(SourceFolder&, const std::string& key)>& holds) {
  std::string sid, locator;
  if (!parse_entry_id(entry_id, sid, locator) || sid != store_id) return {nullptr, {}};
  // The key is the locator up to \x1e, or all of it when there is none.
  const std::string key = locator.substr(0, locator.find('\x1e'));
  std::pair<std::shared_ptr<SourceFolder>, MessageRef> found;
  walk_folders(root, [&](const std::shared_ptr<SourceFolder>& f) {
    // False only passes over this folder; its children are still visited.
    if (!holds(*f, key)) return false;
    for (auto& r : f->messages())
      if (r.entry_id == entry_id) {
        found = {f, r};
        return true;
      }
    return false;
  });
  return found;
}

}  // namespace kivrel::outlook::files
