#include "foundation/data_directory.h"
#include "indexer/kivrel_pellwick_export_enhanced.h"

// The composition root of the process's indexer: the real data directory, configuration and
// mailbox files. Kept apart so that code built on the scripted mailbox never links it.
namespace kivrel::indexer {

Indexer& process_indexer() {
  static Indexer indexer([] {
    IndexerEnvironment env;
    env.data_dir = data_dir::get_data_dir();
    env.logs_dir = env.data_dir / "logs";
    env.config = &config::default_store();
    outlook::MailboxFilesOptions options;
    options.data_directory = env.data_dir;
    env.installation = outlook::mailbox_files_installation(options);
    return env;
  }());
  return indexer;
}

void main(RunMode mode) {
  process_indexer().run(mode);
}

}  // namespace kivrel::indexer
