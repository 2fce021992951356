// The fixity check over a real Maildir: a byte changed in one message file makes
// `selvarin-indexer --verify` name exactly that message and exit 1; an untouched mailbox
// exits 0; the snapshot is never changed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "foundation/digest.h"
#include "indexer/tests/indexer_test_support.h"
#include "storage/secrets_store.h"
#include "storage/snapshot_file.h"

extern char** environ;

namespace kivrel::indexer::testing {
namespace {

namespace fs = std::filesystem;

// Reads in binary so comparisons are byte for byte. A file that can't be opened gives an empty
// string.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Exit code and combined stdout and stderr of one finished process; -1 stands for a process that
// did not exit normally.
struct Ran {
  int exit_code = -1;
  std::string output;
};

// Runs the built indexer as a child process on the given data directory and mailbox, and waits for
// it to end. Its input and output go through files beside the data directory, so they don't mix
// with what the indexer keeps inside it.
Ran run_indexer(const fs::path& data, const fs::path& mailbox, std::vector<std::string> args) {
  std::vector<std::string> env = {"KIVREL_DATA_DIR=" + data.string(),
                                  "KIVREL_PROFILE=" + mailbox.string(),
                                  "XDG_DATA_HOME=" + (data.parent_path() / "xdg").string()};
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    // Inherited values of the three variables set above are dropped; otherwise the child's
    // environment would hold two entries for one name and it could pick up the developer's own
    // mailbox.
    if (!v.starts_with("KIVREL_DATA_DIR=") && !v.starts_with("KIVREL_PROFILE=") &&
        !v.starts_with("XDG_DATA_HOME="))
      env.push_back(v);
  }
  std::vector<char*> envp;
  // These pointers go into the strings of env, so env must not grow or change from here until the
  // process has been spawned. The same holds for args and argv below.
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  const fs::path in = data.parent_path() / "enter.txt";
  const fs::path out = data.parent_path() / "indexer.out";
  // One Enter answers a prompt, after which the child reads end of file instead of waiting on a
  // terminal. The temporary stream closes at the end of this statement, so the line is on disk
  // before the spawn.
  std::ofstream(in) << "\n";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order they were added, so descriptor 1 already points at the output
  // file when it is copied to 2. Both then share one file offset and their text interleaves
  // instead of overwriting.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::string exe = kIndexer.string();
  std::vector<char*> argv{exe.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  // The output is read after waitpid, when the child has finished writing. Death by a signal is
  // reported as -1, which no expected code equals.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_all(out)};
}

// A minimal mail whose subject, "Verify n", is what the tests look for in the indexer's report.
// Dates are n + 1 days before now, so message 0 is one day old and message 4 five days. The empty
// line before the body ends the headers.
std::string message(int n, const std::string& body) {
  return "Message-ID: <v" + std::to_string(n) + "@verify.test>\nFrom: Ann <ann@acme.test>\n" +
         "To: Bob <bob@acme.test>\nSubject: Verify " + std::to_string(n) +
         "\nDate: " + rfc_date(std::time(nullptr) - 86400 * (n + 1)) +
         "\nMIME-Version: 1.0\nContent-Type: text/plain\n\n" + body + "\n";
}

// Works in three stages on one mailbox: index and verify it untouched, verify after one byte
// changed, then verify after one file was removed and another added. Later stages build on the
// earlier ones, so their order matters.
TEST(FixityCheck, ABytesChangeIsNamedAndAnUntouchedMailboxMatches) {
  ASSERT_TRUE(fs::exists(kIndexer)) << "selvarin-indexer not built at " << kIndexer;
  TempDir dir;
  const fs::path mail = dir.path() / "Maildir", data = dir.path() / "data";
  for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(mail / sub);
  fs::create_directories(data);
  // The range of 36500 days, about a century, and the high item limit keep the configuration from
  // leaving out test mail.
  std::ofstream(data / "config.json")
      << R"({"indexing": {"time_range_days": 36500, "max_items_per_folder": 999999}})";
  // The ":2,S" ending is the Maildir form for flags, here marking the message as seen.
  for (int n = 0; n < 5; ++n)
    std::ofstream(mail / "cur" / (std::to_string(n) + ".M1:2,S"), std::ios::binary)
        << message(n, "Body number " + std::to_string(n));
  ASSERT_EQ(run_indexer(data, mail, {"--mode", "full"}).exit_code, 0);
  // The whole file is kept as bytes, to be compared after verifying.
  const std::string sealed = read_all(data / "kivrel_snapshot.json");

  const Ran clean = run_indexer(data, mail, {"--verify"});
  EXPECT_EQ(clean.exit_code, 0) << clean.output;
  EXPECT_NE(clean.output.find("Result: ALL MATCH"), std::string::npos) << clean.output;

  // One byte of one message's body.
  const fs::path victim = mail / "cur" / "3.M1:2,S";
  std::string bytes = read_all(victim);
  // The search runs from the end and so lands in the body: "Body number 3" becomes "Body Number
  // 3". The length stays the same, so a comparison of sizes alone would miss it.
  bytes[bytes.rfind("number")] = 'N';
  std::ofstream(victim, std::ios::binary | std::ios::trunc) << bytes;
  const Ran changed = run_indexer(data, mail, {"--verify"});
  EXPECT_EQ(changed.exit_code, 1) << changed.output;
  // The count and the first name are matched as one text, which ties the subject to this section
  // of the report.
  EXPECT_NE(changed.output.find("Messages whose bytes changed: 1\n  - Verify 3"), std::string::npos)
      << changed.output;
  // The subjects of the four untouched messages must not be listed anywhere in the output.
  for (int n : {0, 1, 2, 4})
    EXPECT_EQ(changed.output.find("- Verify " + std::to_string(n)), std::string::npos) << n;
  EXPECT_NE(changed.output.find("Messages gone from the mailbox: 0"), std::string::npos);
  EXPECT_NE(changed.output.find("Messages added since indexing: 0"), std::string::npos);

  // The summary file and the activity log say the same; the snapshot is as it was.
  bool summary = false;
  // One summary with the changed count is enough; the earlier clean check may have left its own
  // file in the same folder.
  for (const auto& e : fs::directory_iterator(data / "logs")) {
    if (!e.path().filename().string().starts_with("fixity_check_")) continue;
    summary |= read_all(e.path()).find("Messages whose bytes changed: 1") != std::string::npos;
  }
  EXPECT_TRUE(summary);
  const std::string activity = read_all(data / "logs" / "kivrel_activity.log");
  EXPECT_NE(activity.find("[FIXITY_CHECK] result=differences found"), std::string::npos)
      << activity;
  EXPECT_EQ(read_all(data / "kivrel_snapshot.json"), sealed);

  // A message gone and one added are named as such.
  fs::remove(mail / "cur" / "1.M1:2,S");
  std::ofstream(mail / "cur" / "9.M1:2,S", std::ios::binary) << message(9, "Late arrival");
  // Message 3 still carries its changed byte, so this run sees a change, a removal and an addition
  // together.
  const Ran moved = run_indexer(data, mail, {"--verify"});
  EXPECT_EQ(moved.exit_code, 1);
  EXPECT_NE(moved.output.find("Messages gone from the mailbox: 1\n  - Verify 1"), std::string::npos)
      << moved.output;
  EXPECT_NE(moved.output.find("Messages added since indexing: 1\n  - Verify 9"), std::string::npos)
      << moved.output;
}

// The snapshot's record of its source files, as the last run left it.
nlohmann::ordered_json stored_sources(const fs::path& data) {
  // Gives a null JSON value when the metadata has no source_files entry, which the callers'
  // is_array check or comparison then reports.
  LocalSecretsStore secrets;
  const SnapshotReadResult read = read_snapshot(data / "kivrel_snapshot.json", secrets);
  EXPECT_EQ(read.status, SnapshotReadStatus::kOk) << read.error;
  const auto& meta = read.document.export_metadata;
  return meta.is_object() && meta.contains("source_files") ? meta.at("source_files")
                                                           : nlohmann::ordered_json();
}

// Gets file hashes from a Python script, so the expected values don't come from the C++ code under
// test. The mode picks what the script answers: "files" gives a list with path and sha256, "whole"
// one object with sha256 and size.
nlohmann::json python_hashes(const std::string& mode, const fs::path& target) {
  const std::string cmd = "python3 '" KIVREL_SOURCE_DIR "/outlook/tests/evidence_hashes.py' " +
                          mode + " '" + target.string() + "'";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    // Output of a script that failed is thrown away, so partial text is not parsed; the result is
    // then null JSON.
    if (pclose(p) != 0) out.clear();
  }
  return out.empty() ? nlohmann::json() : nlohmann::json::parse(out);
}

// Compares resolved paths, so a symbolic link in the temporary directory's path or a different
// spelling doesn't count as a difference.
bool same_path(const std::string& stored, const fs::path& expected) {
  return fs::weakly_canonical(stored) == fs::weakly_canonical(expected);
}

// A file's modification time as ISO 8601 UTC, whole seconds.
std::string utc_mtime(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  std::tm tm{};
  gmtime_r(&st.st_mtime, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// What one source_files entry should hold. The count is compared for folders and stays 0 for
// single files.
struct Expected {
  fs::path path;
  std::string kind, sha256;
  std::uint64_t size = 0, count = 0;
};

// A Maildir folder's digest from the rule in the README, over Python's hashes of its files.
Expected maildir_folder(const fs::path& folder) {
  const nlohmann::json files = python_hashes("files", folder);
  std::vector<std::string> lines;
  Expected e{folder, "folder", "", 0, 0};
  for (const auto& f : files) {
    const std::string rel = f["path"].get<std::string>();
    const bool in_sub = rel.starts_with("cur/") || rel.starts_with("new/");
    // Listing the top folder also yields files of subfolders: ".Archive/cur/8.M3:2,S" has a slash
    // but starts with neither "cur/" nor "new/", so it is left to the .Archive entry. Files under
    // tmp/ drop out the same way.
    if (rel.find('/') != std::string::npos && !in_sub) continue;  // another folder's
    const std::string name = fs::path(rel).filename().string();
    if (name.starts_with(".") || name.starts_with("dovecot")) continue;  // not messages
    lines.push_back(rel + "\t" + f["sha256"].get<std::string>() + "\n");
    e.size += fs::file_size(folder / rel);
  }
  // Sorting makes the digest independent of the order in which the files were listed. For the
  // Maildir case below, the top folder gives four lines, cur/0, cur/1, cur/2 and new/7, so its
  // count is 4.
  std::sort(lines.begin(), lines.end());
  std::string all;
  for (const auto& l : lines) all += l;
  e.sha256 = digest::sha256_hex(all);
  e.count = lines.size();
  return e;
}

// The entry for a mailbox kept in a single file, hashed as a whole.
Expected whole_file(const fs::path& file, const std::string& kind) {
  const nlohmann::json h = python_hashes("whole", file);
  return {file, kind, h["sha256"].get<std::string>(), h["size"].get<std::uint64_t>(), 0};
}

// Creates the data directory too. The mailbox text is pasted in as it is, so it must be valid
// JSON.
void write_config(const fs::path& data, const std::string& mailbox = "{}") {
  fs::create_directories(data);
  std::ofstream(data / "config.json")
      << R"({"indexing": {"time_range_days": 36500, "max_items_per_folder": 999999}, "mailbox": )" +
             mailbox + "}";
}

// Joins messages in mbox form: a "From " line starts each one and an empty line follows it.
// mbox_of(0, 3) holds messages 0, 1 and 2.
std::string mbox_of(int first, int count) {
  std::string s;
  for (int n = first; n < first + count; ++n)
    s += "From ann@acme.test Mon Jan  1 00:00:00 2024\n" +
         message(n, "Mbox body " + std::to_string(n)) + "\n";
  return s;
}

// Runs the same steps over three kinds of mailbox: full index, comparison of the recorded sources
// with separately computed ones, manifest export, then an incremental run.
TEST(SourceFiles, RecordedAtIndexingAsAnIndependentHashSaysAndKeptByAnIncrementalRun) {
  ASSERT_TRUE(fs::exists(kIndexer)) << "selvarin-indexer not built at " << kIndexer;
  const fs::path pst = fs::path(KIVREL_SHARED_DIR) / "corpora" / "enron-lokay.pst";
  struct Case {
    std::string name;
    // Makes the mailbox below dir (or names one) and says what its entries must be.
    std::function<std::pair<fs::path, std::vector<Expected>>(const fs::path&)> make;
  };
  const std::vector<Case> cases = {
      {"maildir",
       [](const fs::path& dir) {
         const fs::path mail = dir / "Maildir";
         for (const char* sub : {"cur", "new", "tmp", ".Archive/cur", ".Archive/new"})
           fs::create_directories(mail / sub);
         for (int n = 0; n < 3; ++n)
           std::ofstream(mail / "cur" / (std::to_string(n) + ".M1:2,S"), std::ios::binary)
               << message(n, "Maildir body " + std::to_string(n));
         std::ofstream(mail / "new" / "7.M2", std::ios::binary) << message(7, "Unread");
         std::ofstream(mail / ".Archive" / "cur" / "8.M3:2,S", std::ios::binary)
             << message(8, "Filed away");
         // Files a Maildir keeps beside its messages are no part of a folder.
         std::ofstream(mail / "dovecot-uidlist") << "3 V1 N9\n";
         std::ofstream(mail / "cur" / ".hidden") << "not mail";
         // The expected entries are computed here, after the files above were written, because the
         // hashes are read from disk. Their order counts: the test compares entries by position,
         // the top folder before .Archive.
         return std::pair{
             mail, std::vector<Expected>{maildir_folder(mail), maildir_folder(mail / ".Archive")}};
       }},
      {"mbox",
       [](const fs::path& dir) {
         const fs::path mbox = dir / "mail.mbox";
         std::ofstream(mbox, std::ios::binary) << mbox_of(0, 3);
         return std::pair{mbox, std::vector<Expected>{whole_file(mbox, "mbox")}};
       }},
      {"pst",
       [&pst](const fs::path&) {
         // The PST is indexed where it lies, not from a copy in the temporary directory.
         return std::pair{pst, std::vector<Expected>{whole_file(pst, "pst")}};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "pst" && !fs::exists(pst)) {
      std::cout << "[  SKIPPED ] the PST case: " << pst << " is absent\n";
      // Moves on to the next case instead of skipping the whole test, so the other kinds are still
      // checked.
      continue;
    }
    TempDir dir;
    const fs::path data = dir.path() / "data";
    // The PST has no Inbox at its top: its mail is under one custodian's folder.
    write_config(data, c.name == "pst" ? R"({"selected_folders": ["lokay-m"]})" : "{}");
    const auto [mailbox, expected] = c.make(dir.path());
    const Ran full = run_indexer(data, mailbox, {"--mode", "full"});
    ASSERT_EQ(full.exit_code, 0) << full.output;
    const nlohmann::ordered_json sources = stored_sources(data);
    ASSERT_TRUE(sources.is_array()) << sources.dump();
    // Fatal on purpose: the loop below indexes both lists by the same position.
    ASSERT_EQ(sources.size(), expected.size()) << sources.dump(1);
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const auto& got = sources[i];
      const Expected& want = expected[i];
      EXPECT_TRUE(same_path(got["path"].get<std::string>(), want.path)) << got.dump();
      EXPECT_EQ(got["kind"], want.kind);
      EXPECT_EQ(got["sha256"], want.sha256) << got.dump();
      EXPECT_EQ(got["size"], want.size);
      // Folders are checked by their message count, single files by their modification time.
      if (want.kind == "folder") {
        EXPECT_EQ(got["count"], want.count);
      } else {
        EXPECT_EQ(got["modified"], utc_mtime(want.path));
      }
    }

    // The custody manifest's header names each file as recorded.
    const Ran manifest =
        run_indexer(data, mailbox, {"--manifest", (dir.path() / "m.csv").string()});
    ASSERT_EQ(manifest.exit_code, 0) << manifest.output;
    const std::string csv = read_all(dir.path() / "m.csv");
    for (const auto& s : sources)
      EXPECT_NE(csv.find(s["path"].get<std::string>() + " | size " + s["size"].dump() +
                         " | modified " + s["modified"].get<std::string>() + " | sha256 " +
                         s["sha256"].get<std::string>()),
                std::string::npos)
          << csv.substr(0, 2000);

    // Nothing changed: an incremental run keeps the entries byte for byte.
    const Ran again = run_indexer(data, mailbox, {"--mode", "incremental"});
    ASSERT_EQ(again.exit_code, 0) << again.output;
    // The dumped text includes key order, since ordered_json keeps it, so a reordered entry would
    // fail too.
    EXPECT_EQ(stored_sources(data).dump(), sources.dump());
  }
}

// Three checks on one mbox file: unchanged, changed by one byte, and changed with the record of
// source files taken out of the snapshot.
TEST(SourceFiles, AChangedMboxFileIsNamedFirstByTheFixityCheck) {
  ASSERT_TRUE(fs::exists(kIndexer)) << "selvarin-indexer not built at " << kIndexer;
  TempDir dir;
  const fs::path data = dir.path() / "data", mbox = dir.path() / "mail.mbox";
  write_config(data);
  std::ofstream(mbox, std::ios::binary) << mbox_of(0, 4);
  ASSERT_EQ(run_indexer(data, mbox, {"--mode", "full"}).exit_code, 0);
  const Ran clean = run_indexer(data, mbox, {"--verify"});
  EXPECT_EQ(clean.exit_code, 0) << clean.output;
  EXPECT_NE(clean.output.find("Source files changed since indexing: 0"), std::string::npos)
      << clean.output;

  std::string bytes = read_all(mbox);
  // "Mbox body 2" becomes "Mbox Body 2", which touches one of the four messages.
  bytes[bytes.rfind("body 2")] = 'B';  // same size
  std::ofstream(mbox, std::ios::binary | std::ios::trunc) << bytes;
  const Ran changed = run_indexer(data, mbox, {"--verify"});
  EXPECT_EQ(changed.exit_code, 1) << changed.output;
  const std::size_t file_line = changed.output.find("Source files changed since indexing: 1\n  - " +
                                                    mbox.string() + " (changed)");
  ASSERT_NE(file_line, std::string::npos) << changed.output;
  EXPECT_NE(changed.output.find("sha256 ", file_line), std::string::npos);
  // The changed file must be reported ahead of the changed messages.
  EXPECT_LT(file_line, changed.output.find("Messages whose bytes changed: 1"));

  // A snapshot from before source files were recorded says so and still checks the messages.
  {
    LocalSecretsStore secrets;
    SnapshotReadResult read = read_snapshot(data / "kivrel_snapshot.json", secrets);
    ASSERT_EQ(read.status, SnapshotReadStatus::kOk);
    // Drops this one key and writes the rest back, giving a readable snapshot without source
    // records.
    read.document.export_metadata.erase("source_files");
    ASSERT_TRUE(write_snapshot(data / "kivrel_snapshot.json", read.document, secrets).ok);
  }
  const Ran older = run_indexer(data, mbox, {"--verify"});
  // The exit code is still 1 because message 2 still differs from what was indexed.
  EXPECT_EQ(older.exit_code, 1) << older.output;
  EXPECT_NE(older.output.find("source files were not recorded at indexing; run a full index"),
            std::string::npos)
      << older.output;
  EXPECT_NE(older.output.find("Messages whose bytes changed: 1"), std::string::npos);
}

}  // namespace
}  // namespace kivrel::indexer::testing
