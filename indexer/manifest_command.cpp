/*
 * Exports the stored snapshot as a manifest file in one straight pass: settle the form, hash and
 * read the snapshot, rebuild the threads, build the manifest, write it, report and log. Nothing is
 * written until the snapshot has been read and its hash has proved the same before and after.
 * Failures up to the write print a reason and return 1, while gaps in the data only print a
 * warning and still return 0.
 */
#include "indexer/manifest_command.h"

#include <exception>
#include <memory>

#include "foundation/activity_logger.h"
#include "foundation/config_manager.h"
#include "foundation/console.h"
#include "storage/secrets_store.h"
#include "storage/snapshot_file.h"
#include "thread_builder/thread_builder.h"

namespace kivrel::indexer {

int write_manifest_command(const std::filesystem::path& data_dir, const std::filesystem::path& file,
                           std::optional<custody::ManifestForm> form,
                           const config::ConfigStore& config_store,
                           activity::ActivityLogger* activity) {
  // A form given by the caller wins; the file's extension is consulted only without one, so
  // "out.csv" with kDat is written as dat.
  if (!form) form = custody::manifest_form_of(file);
  if (!form) {
    console::print("✗ The manifest's form is not known from '" + file.string() +
                   "': name a .csv or .dat file, or give --manifest-format csv|dat");
    return 1;
  }
  const std::filesystem::path snapshot = data_dir / kSnapshotFileName;
  try {
    // The hash names the sealed file the rows were read from: taken before and after the read,
    // so that a file an indexing run replaced meanwhile is not named for the other's rows.
    const auto before = custody::file_sha256_hex(snapshot);
    // No hash is taken as no snapshot, so the user is told to index first rather than shown a read
    // error.
    if (!before) {
      console::print("✗ No snapshot to describe at " + snapshot.string() +
                     ": run an index first (--mode full)");
      return 1;
    }
    LocalSecretsStore secrets;
    SnapshotReadResult read = read_snapshot(snapshot, secrets);
    if (read.status != SnapshotReadStatus::kOk) {
      console::print("✗ The snapshot could not be read: " + read.error);
      return 1;
    }
    const auto after = custody::file_sha256_hex(snapshot);
    // Both sides are optionals, so a second hash that could not be taken also counts as a
    // difference and stops the export.
    if (after != before) {
      console::print("✗ The snapshot was replaced while it was read; run the export again");
      return 1;
    }
    // Only the events are moved out; export_metadata stays in `read` and is used further down.
    const auto events = std::make_shared<const EventArray>(std::move(read.document.events));
    ThreadBuilder builder(events);
    const auto& roots = builder.build();

    config::Json config = config::Json::object();
    // A configuration that cannot be read does not stop the export: `config` is still the empty
    // object, and numbering and custodian are worked out from that.
    try {
      config = config::load_config(config_store);
    } catch (const std::exception& e) {
      console::print(std::string("⚠ The configuration could not be read (") + e.what() +
                     "): the default control-number prefix is used");
    }
    const auto& metadata = read.document.export_metadata;
    const std::string custodian = custody::custodian_of(config, metadata);
    const custody::Manifest manifest =
        custody::build_manifest(roots, custody::control_numbering(config), custodian);
    // `before` is known to hold a value here, and it equals the hash taken after the read, so the
    // header names the very file the rows came from.
    custody::ManifestHeader header = custody::header_from_snapshot(metadata, *before, custodian);
    header.query = "(whole snapshot)";
    custody::write_manifest(file, *form, manifest, header);

    console::print("✓ Manifest written: " + file.string());
    if (*form == custody::ManifestForm::kDat)
      console::print("  Header: " + custody::dat_header_path(file).string());
    console::print("  " + std::to_string(manifest.messages) + " messages, " +
                   std::to_string(manifest.attachments) + " attachments, rows SHA-256 " +
                   manifest.rows_sha256);
    // Messages without hashes or control numbers are still in the manifest; these warnings leave
    // the exit code at 0.
    if (manifest.without_hashes)
      console::print("⚠ Hashes not recorded for " + std::to_string(manifest.without_hashes) +
                     " messages; run a full index");
    if (manifest.without_control_numbers)
      console::print("⚠ Control numbers not assigned for " +
                     std::to_string(manifest.without_control_numbers) +
                     " messages; run a full index");
    // The log entry is made only after the manifest is written, so a refused or failed export
    // leaves none.
    if (!activity) return 0;
    activity->append_to_file(
        "export",
        {{"format", *form == custody::ManifestForm::kCsv ? "manifest csv" : "manifest dat"},
         {"count", manifest.threads},
         {"messages", manifest.messages},
         {"attachments", manifest.attachments},
         {"query", header.query},
         {"file", file.string()},
         {"rowsSha256", manifest.rows_sha256}});
    return 0;
  } catch (const std::exception& e) {
    console::print(std::string("✗ The manifest could not be written: ") + e.what());
    return 1;
  }
}

}  // namespace kivrel::indexer
