/*
 * Turns the command line into one of three jobs: writing the custody manifest of an existing
 * snapshot, comparing the indexed messages with their recorded hashes, or an indexing run in the
 * chosen mode. Interrupt handling and logging are set up after parsing and before any job. If
 * several options are given, the manifest wins over the hash check and the check over the mode.
 * The job's outcome becomes the exit code.
 */
#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <string>

#include "foundation/activity_logger.h"
#include "foundation/data_directory.h"
#include "foundation/interrupts.h"
#include "foundation/logger_setup.h"
#include "indexer/kivrel_pellwick_export_enhanced.h"
#include "indexer/manifest_command.h"

int main(int argc, char** argv) {
  CLI::App app{"Selvarin Email Indexer"};
  std::string mode = "full";
  app.add_option("--mode", mode,
                 "Indexing mode: full (re-index everything) or incremental (new emails only)")
      ->check(CLI::IsMember({"full", "incremental"}))
      ->capture_default_str();
  std::string manifest;
  std::string manifest_format;
  app.add_option("--manifest", manifest,
                 "Write the custody manifest of the existing snapshot to FILE (.csv or .dat) "
                 "instead of indexing");
  app.add_option("--manifest-format", manifest_format,
                 "The manifest's form when FILE's extension does not say it: csv or dat")
      ->check(CLI::IsMember({"csv", "dat"}, CLI::ignore_case));
  bool verify = false;
  app.add_flag("--verify", verify,
               "Fixity check: read every indexed message again and compare its hash with the "
               "snapshot's, changing nothing (exit code 0: all match, 1: differences)");
  CLI11_PARSE(app, argc, argv);
  kivrel::interrupts::install();
  kivrel::logging::setup_logging();
  if (!manifest.empty()) {
    return kivrel::indexer::write_manifest_command(
        kivrel::data_dir::get_data_dir(), manifest,
        kivrel::custody::manifest_form_named(manifest_format), kivrel::config::default_store(),
        &kivrel::activity::activity_log());
  }
  try {
    if (verify) return kivrel::indexer::process_indexer().verify();
    // The dereference relies on the IsMember check above, which lets only the two mode names
    // through.
    kivrel::indexer::main(*kivrel::indexer::parse_run_mode(mode));
  } catch (const kivrel::indexer::RunStopped& e) {
    // RunStopped has to be caught before the general handler, since the first match is taken: a
    // stopped run keeps its own exit code, while other failures return 1.
    std::fprintf(stderr, "%s\n", e.what());
    return kivrel::interrupts::kExitCode;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Indexing failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
