// Incremental runs over generated Maildir and mbox mailboxes with new, changed and vanished
// messages give exactly the snapshot of the plain reading: every earlier event as the full
// reader parses it, written again by the full writer, followed by the new events a full run
// over the changed mailbox finds since the cutoff.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "indexer/naive_time.h"
#include "indexer/tests/indexer_test_support.h"

extern char** environ;

namespace kivrel::indexer::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs selvarin-indexer over a data directory and a mailbox; answers its console output.
std::string run_indexer_console(const fs::path& data, const fs::path& mailbox,
                                const std::string& mode) {
  std::vector<std::string> env = {"KIVREL_DATA_DIR=" + data.string(),
                                  "KIVREL_PROFILE=" + mailbox.string()};
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    if (!v.starts_with("KIVREL_DATA_DIR=") && !v.starts_with("KIVREL_PROFILE=")) env.push_back(v);
  }
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  const fs::path in = data.parent_path() / "enter.txt";
  const fs::path out = data.parent_path() / ("indexer_" + mode + ".out");
  std::ofstream(in) << "\n";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::string exe = kIndexer.string(), flag = "--mode", mode_arg = mode;
  char* argv[] = {exe.data(), flag.data(), mode_arg.data(), nullptr};
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_all(out);
  return read_all(out);
}

std::string message(const std::string& id, const std::string& subject, std::time_t date) {
  return "Message-ID: <" + id + ">\nFrom: New Sender <new@example.org>\nTo: Me <me@example.com>\n" +
         "Cc: Cy <cy@example.net>\nSubject: " + subject + "\nDate: " + rfc_date(date) +
         "\nMIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\n\nNew body \xc3\xa9\n";
}

// The snapshot as the full reader sees it, and its decrypted text.
struct Snapshot {
  SnapshotDocument doc;
  std::string text;
};

Snapshot read_back(const fs::path& data) {
  LocalSecretsStore secrets;
  const fs::path file = data / "kivrel_snapshot.json";
  Snapshot s;
  s.text = secrets.decrypt("snapshot", read_all(file));
  SnapshotReadResult r = read_snapshot(file, secrets);
  EXPECT_EQ(r.status, SnapshotReadStatus::kOk) << r.error;
  s.doc = std::move(r.document);
  return s;
}

std::string cutoff_of(const Snapshot& s) {
  const auto last =
      parse_naive_datetime(s.doc.export_metadata["last_incremental_refresh"].get<std::string>());
  EXPECT_TRUE(last.has_value());
  return minus_seconds(*last, 60).to_text();
}

// What an incremental run after `earlier` must write, given a full run over the same mailbox
// state: the earlier events as read, then what the full run found since the cutoff and the
// earlier snapshot lacks. Compared with the written text under the written metadata.
void expect_plain_merge(const Snapshot& earlier, const Snapshot& full_now, const Snapshot& merged,
                        const std::string& output) {
  const std::string cutoff = cutoff_of(earlier);
  std::set<std::optional<std::string>> known;
  for (const EventRecord& e : earlier.doc.events) known.insert(e.id);
  SnapshotDocument expected;
  expected.export_metadata = merged.doc.export_metadata;
  expected.events = earlier.doc.events;
  std::int64_t extracted = 0;
  // Control numbers follow the snapshot's own history, not the full run's: messages new to it
  // take the next ones, in the run's order.
  std::int64_t next = earlier.doc.export_metadata.value("next_control_number", std::int64_t{1});
  for (const EventRecord& e : full_now.doc.events) {
    if (e.timestamp && *e.timestamp < cutoff) continue;  // undated items are not tested
    ++extracted;
    if (known.contains(e.id)) continue;
    EventRecord added = e;
    added.control_number = next++;
    expected.events.push_back(std::move(added));
  }
  EXPECT_EQ(merged.text, serialize_snapshot(expected));
  const ordered_json& meta = merged.doc.export_metadata;
  EXPECT_EQ(meta["next_control_number"], next);
  EXPECT_EQ(meta["is_incremental"], true);
  EXPECT_EQ(meta["export_time"], earlier.doc.export_metadata["export_time"]);
  EXPECT_EQ(meta["total_events"], expected.events.size());
  EXPECT_EQ(meta["new_emails_this_refresh"], extracted);
  std::int64_t with_message_id = 0, with_cc = 0;
  for (const EventRecord& e : expected.events) {
    with_message_id += e.threading.message_id && !e.threading.message_id->empty();
    with_cc += !e.cc.empty();
  }
  const std::string of = "/" + std::to_string(expected.events.size());
  EXPECT_NE(output.find("  - " + std::to_string(with_message_id) + of + " emails have Message-ID"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("  - " + std::to_string(with_cc) + of + " emails have CC recipients"),
            std::string::npos)
      << output;
}

// Appends a message to an mbox file, or writes one over the end of its longest message so that
// the file keeps its size (and then gets its modification time back): either way a new message
// at a new offset, dated now.
void add_mbox_message(const fs::path& file, const std::string& id, bool keep_size) {
  const auto mtime = fs::last_write_time(file);
  std::string text = read_all(file);
  const std::string added = "\n\nFrom new@example.org Mon Jan  1 00:00:00 2024\n" +
                            message(id, "Fresh " + id, std::time(nullptr) - 2);
  if (!keep_size) {
    std::ofstream(file, std::ios::binary | std::ios::app) << added;
    return;
  }
  // Over the end of the message with the longest body, whose headers stay.
  std::size_t end = 0, room = 0;
  for (std::size_t from = 0; from < text.size();) {
    const std::size_t body = std::min(text.find("\n\n", from), text.size());
    const std::size_t next = std::min(text.find("\n\nFrom ", body), text.size());
    if (next - body > room) room = next - body, end = next;
    from = next + 2;
  }
  ASSERT_GT(room, added.size() + 2) << "no message is long enough to cover";
  text.replace(end - added.size(), added.size(), added);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  fs::last_write_time(file, mtime);
}

// Each change made while the listing of the file is remembered must still be read, giving what
// the plain reading gives.
void expect_mbox_changes_found(const fs::path& mailbox, const fs::path& data,
                               const std::string& config, const fs::path& work, Snapshot earlier) {
  const fs::path inbox = mailbox / "Inbox";
  int n = 0;
  for (const bool keep_size : {true, false}) {
    SCOPED_TRACE(keep_size ? "rewritten with the same size" : "appended to");
    // Settled, so that this run remembers the Inbox as it is now.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    const std::string unchanged_run = run_indexer_console(data, mailbox, "incremental");
    EXPECT_NE(unchanged_run.find("Nothing new"), std::string::npos) << unchanged_run;
    bool remembered = false;
    for (const auto& e : fs::directory_iterator(data))
      remembered |= e.path().filename().string().starts_with("mbox_messages_");
    ASSERT_TRUE(remembered) << "no listing of the mbox files was remembered";
    const auto size = fs::file_size(inbox);
    add_mbox_message(inbox, "changed" + std::to_string(n) + "@example.org", keep_size);
    EXPECT_EQ(fs::file_size(inbox) == size, keep_size);
    const std::string out = run_indexer_console(data, mailbox, "incremental");
    const Snapshot merged = read_back(data);
    const fs::path full = work / ("full-mbox-" + std::to_string(n++));
    fs::create_directories(full);
    std::ofstream(full / "config.json") << config;
    run_indexer_console(full, mailbox, "full");
    expect_plain_merge(earlier, read_back(full), merged, out);
    EXPECT_EQ(merged.doc.events.size(), earlier.doc.events.size() + 1);
    earlier = merged;
  }
}

class MergeEquality : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    // The test target depends on the executable: its absence is a fault, not a reason to skip.
    ASSERT_TRUE(fs::exists(kIndexer)) << "selvarin-indexer not built at " << kIndexer;
  }
  TempDir dir;
};

// The Inbox's message files (Maildir) or the Inbox file (mbox).
std::vector<fs::path> maildir_inbox(const fs::path& root) {
  std::vector<fs::path> out;
  for (const char* sub : {"cur", "new"})
    for (auto& e : fs::directory_iterator(root / sub)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

void replace_first(std::string& text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

TEST_P(MergeEquality, IncrementalRunsWriteWhatThePlainReadingWrites) {
  const std::string format = GetParam();
  const fs::path mailbox = dir.path() / "mail";
  const std::string gen = "python3 '" KIVREL_SOURCE_DIR "/tools/generate_mailbox.py' --format " +
                          format + " --count 400 --seed 11 --out '" + mailbox.string() +
                          "' >/dev/null";
  ASSERT_EQ(std::system(gen.c_str()), 0) << "the sample-mailbox generator failed";
  const fs::path data = dir.path() / "data", full_data = dir.path() / "full";
  const std::string config =
      R"({"indexing": {"time_range_days": 36500, "max_items_per_folder": 999999}})";
  for (const fs::path& d : {data, full_data}) {
    fs::create_directories(d);
    std::ofstream(d / "config.json") << config;
  }

  // Folders whose directory times (Maildir) or mbox files have settled are remembered by the
  // full run, so that the incremental runs below skip the unchanged ones without reading them.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  run_indexer_console(data, mailbox, "full");
  const Snapshot first = read_back(data);
  ASSERT_GT(first.doc.events.size(), 50u);

  // New mail dated after the run, an old message edited in place, one edited to a recent date
  // (read again, then dropped by its id), one removed.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const std::time_t now = std::time(nullptr);
  if (format == "maildir") {
    for (int i = 0; i < 3; ++i) {
      std::ofstream(mailbox / "new" / ("9" + std::to_string(i) + ".M1P1.test")) << message(
          "new" + std::to_string(i) + "@example.org", "Fresh " + std::to_string(i), now - 10 + i);
    }
    const std::vector<fs::path> inbox = maildir_inbox(mailbox);
    ASSERT_GE(inbox.size(), 3u);
    std::string edited = read_all(inbox[0]);
    replace_first(edited, "Subject: ", "Subject: Edited ");
    std::ofstream(inbox[0], std::ios::binary | std::ios::trunc) << edited;
    std::string redated = read_all(inbox[1]);
    const auto date = redated.find("\nDate: ");
    ASSERT_NE(date, std::string::npos);
    redated.replace(date + 7, redated.find('\n', date + 1) - date - 7, rfc_date(now - 5));
    std::ofstream(inbox[1], std::ios::binary | std::ios::trunc) << redated;
    fs::remove(inbox[2]);
  } else {
    const fs::path inbox = mailbox / "Inbox";
    std::string text = read_all(inbox);
    replace_first(text, "\nSubject: ", "\nSubject: Edited ");
    // The second message goes.
    const auto second = text.find("\n\nFrom ");
    ASSERT_NE(second, std::string::npos);
    const auto third = text.find("\n\nFrom ", second + 2);
    ASSERT_NE(third, std::string::npos);
    text.erase(second, third - second);
    for (int i = 0; i < 3; ++i) {
      text += "\n\nFrom new@example.org Mon Jan  1 00:00:00 2024\n" +
              message("new" + std::to_string(i) + "@example.org", "Fresh " + std::to_string(i),
                      now - 10 + i);
    }
    std::ofstream(inbox, std::ios::binary | std::ios::trunc) << text;
  }

  const std::string out = run_indexer_console(data, mailbox, "incremental");
  const Snapshot second = read_back(data);
  run_indexer_console(full_data, mailbox, "full");
  const Snapshot full_now = read_back(full_data);
  expect_plain_merge(first, full_now, second, out);
  EXPECT_GE(second.doc.events.size(), first.doc.events.size() + 3);

  // Nothing new: the snapshot is left as it was, and still loads.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const std::string sealed = read_all(data / "kivrel_snapshot.json");
  const std::string again = run_indexer_console(data, mailbox, "incremental");
  EXPECT_NE(again.find("[INCREMENTAL] Nothing new: the snapshot stays as it was"),
            std::string::npos)
      << again;
  EXPECT_EQ(read_all(data / "kivrel_snapshot.json"), sealed);
  const Snapshot third = read_back(data);
  EXPECT_EQ(third.text, second.text);
  if (format == "mbox") {
    expect_mbox_changes_found(mailbox, data, config, dir.path(), third);
    return;
  }

  // The Sent folder (the Gmail one here), skipped as unchanged by the runs above, now has
  // names changed: a flag change, a removal and a message delivered Maildir's way (written in
  // tmp/, then moved to new/).
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  const fs::path sent = mailbox / ".[Gmail].Sent Mail";
  ASSERT_NE(out.find("Using Gmail Sent folder: Sent Mail"), std::string::npos) << out;
  const std::vector<fs::path> sent_files = maildir_inbox(sent);
  ASSERT_GE(sent_files.size(), 2u);
  const std::string flagged = sent_files[0].string();
  fs::rename(flagged, flagged.substr(0, flagged.find(':')) + ":2,RS");
  fs::remove(sent_files[1]);
  const std::time_t later = std::time(nullptr);
  std::ofstream(sent / "tmp" / "95.M1P1.test")
      << message("sent-new@example.org", "Fresh sent", later - 2);
  fs::rename(sent / "tmp" / "95.M1P1.test", sent / "new" / "95.M1P1.test");
  const std::string fourth_out = run_indexer_console(data, mailbox, "incremental");
  const Snapshot fourth = read_back(data);
  const fs::path full_again = dir.path() / "full-again";
  fs::create_directories(full_again);
  std::ofstream(full_again / "config.json") << config;
  run_indexer_console(full_again, mailbox, "full");
  expect_plain_merge(third, read_back(full_again), fourth, fourth_out);
  EXPECT_EQ(fourth.doc.events.size(), third.doc.events.size() + 1);
}

INSTANTIATE_TEST_SUITE_P(Formats, MergeEquality, ::testing::Values("maildir", "mbox"));

}  // namespace
}  // namespace kivrel::indexer::testing
