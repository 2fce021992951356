#pragma once

// The custody manifest: one row per message and one per attachment, with control numbers,
// locations, hashes and how each message was linked into its thread, in two forms (CSV, and the
// DAT load file review platforms read). Knows nothing of the servers; the indexer's command and
// the query server's route both build it from a thread forest.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "thread_builder/thread_node.h"

namespace kivrel::custody {

enum class ManifestForm { kCsv, kDat };

// "csv" or "dat" (any case); nothing for other texts.
std::optional<ManifestForm> manifest_form_named(std::string_view text);
// By the file's extension (.csv, .dat); nothing for others.
std::optional<ManifestForm> manifest_form_of(const std::filesystem::path& file);

// The control number's prefix and width: `custody.control_prefix` and `custody.control_digits`
// of the configuration, these defaults when unset or unusable.
struct ControlNumbering {
  std::string prefix = "SEL";
  int digits = 7;
};
ControlNumbering control_numbering(const nlohmann::ordered_json& config);
// "SEL0000042"; empty when the number is unset.
std::string control_number_text(const ControlNumbering& numbering, std::optional<std::int64_t> n);

// The field names, in column order.
const std::vector<std::string>& manifest_fields();

struct Manifest {
  // Numbered messages in control-number order, then unnumbered ones in thread order; each
  // message's attachments right after it.
  std::vector<std::vector<std::string>> rows;
  std::size_t messages = 0;
  std::size_t attachments = 0;
  std::size_t threads = 0;
  std::size_t without_hashes = 0;           // messages without their SHA-256
  std::size_t without_control_numbers = 0;  // messages without a control number
  std::size_t without_folder = 0;           // messages whose location the id does not carry
  // SHA-256 of the rows alone (rows_digest_text), lowercase hex.
  std::string rows_sha256;
};

// `roots`: the threads in the order they are to be listed (each tree walked parent before
// replies). `custodian`: the mailbox owner.
Manifest build_manifest(std::span<const ThreadNode* const> roots, const ControlNumbering& numbering,
                        std::string_view custodian);

// What the rows hash is taken over: each row as a compact JSON array of its field texts
// (UTF-8 as itself, JSON's escapes for quotes, backslashes and control characters), followed by
// a line feed. The values are those of the DAT form; a CSV cell that starts with a formula
// sign carries a leading apostrophe that is not part of the value.
std::string rows_digest_text(const std::vector<std::vector<std::string>>& rows);

// Lowercase hex SHA-256 of bytes, and of a file's bytes (nothing when it cannot be read).
std::string sha256_hex(std::string_view bytes);
std::optional<std::string> file_sha256_hex(const std::filesystem::path& file);

// What the header block (CSV) or the side file (DAT) names besides the rows.
struct ManifestHeader {
  std::string snapshot_sha256;  // of the sealed snapshot file as stored
  std::string indexed_at;       // `export_time` of the snapshot's metadata
  std::string custodian;
  std::string exported_by;  // the account that exported
  std::string exported_at;  // UTC, ISO 8601
  std::string query;        // what chose the rows
  // The snapshot's record of its source files (`source_files` of its metadata), when it keeps
  // one: objects with path, size, modified and sha256.
  nlohmann::ordered_json sources = nlohmann::ordered_json::array();
};

// The header's lines, "name: value", in order; shared by both forms.
std::vector<std::pair<std::string, std::string>> header_lines(const Manifest& manifest,
                                                              const ManifestHeader& header);

// CSV: UTF-8 with a byte-order mark, CRLF rows, every cell quoted, formula cells neutralised;
// the header block first (rows of two cells whose first starts with "#"), an empty row, then
// the field names and the rows.
std::string manifest_csv(const Manifest& manifest, const ManifestHeader& header);
// DAT: UTF-8 with a byte-order mark, fields between U+00FE quotes and separated by U+0014, a
// line break inside a field as U+00AE, CRLF rows, the field names first. Inside a field a
// U+00FE of the text is doubled and a U+00AE of the text follows a U+00FE, so that every value
// reads back as it was; a U+0014 in a text (which has no escape) is a blank in both forms.
std::string manifest_dat(const Manifest& manifest);
// The DAT's side file: UTF-8 with a byte-order mark, one "name: value" line each, CRLF.
std::string manifest_dat_header(const Manifest& manifest, const ManifestHeader& header);
// "<file without extension>.header.txt" beside the DAT file.
std::filesystem::path dat_header_path(const std::filesystem::path& dat_file);

// Writes the manifest (and, for DAT, its side file) atomically. Throws std::system_error.
void write_manifest(const std::filesystem::path& file, ManifestForm form, const Manifest& manifest,
                    const ManifestHeader& header);

// The account this process runs as ("user@host").
std::string export_account();
// Now, UTC, "2025-03-01T13:02:07Z".
std::string utc_now_text();

}  // namespace kivrel::custody

namespace kivrel::custody {

// The mailbox owner: `mailbox.owner_address` of the configuration, else its
// `mailbox.account_name`, else the snapshot's `source_mailbox`.
std::string custodian_of(const nlohmann::ordered_json& config,
                         const nlohmann::ordered_json& export_metadata);

// The header's fields that come from the snapshot: its metadata's `export_time` and
// `source_files`.
ManifestHeader header_from_snapshot(const nlohmann::ordered_json& export_metadata,
                                    std::string snapshot_sha256, std::string custodian);

}  // namespace kivrel::custody
