/*
 * Runs the built indexer as a child process on small mail stores and checks its console output and
 * what it leaves on disk: snapshot, progress file, summaries and logs. A test lays out a mail
 * store and mostly a config.json, starts the child, waits for it and reads the snapshot back
 * through the storage code. run_indexer does the start and the wait in one step; tests that must
 * act while the child runs use IndexerProcess directly. The fixture gives each test its own data
 * directory, and tests on shared corpora skip themselves when the corpus is absent.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "indexer/run_lock.h"
#include "indexer/tests/indexer_test_support.h"
#include "outlook/outlook.h"
#include "storage/export_progress.h"
#include "thread_builder/thread_builder.h"

// POSIX leaves this declaration to the program. It has to stand outside the namespaces, where it
// would name a different variable.
extern char** environ;

namespace kivrel::indexer::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

struct ProcessResult {
  // Stays -1 for a process that did not exit by itself, such as one ended by a signal.
  int exit_code = -1;
  std::string output;
};

// Starts selvarin-indexer over a data directory and a profile, answering the mailbox prompt
// with Enter (or, with `held_input`, whatever answer() sends later). Output (both streams) goes
// to a file so that the test can read it while it runs; the diagnostic log goes below
// data/../xdg.
class IndexerProcess {
 public:
  // Starts the child at once. The output file is named after the mode, so a second run in the same
  // mode replaces the output of the first. The caller must call wait(), as the destructor closes
  // the held input but does not collect the child.
  IndexerProcess(const fs::path& data, const fs::path& profile, const std::string& mode,
                 bool held_input = false)
      : out_(data.parent_path() / ("indexer_" + mode + ".out")) {
    std::vector<std::string> env = {"KIVREL_DATA_DIR=" + data.string(),
                                    "KIVREL_PROFILE=" + profile.string(),
                                    "XDG_DATA_HOME=" + (data.parent_path() / "xdg").string()};
    // The rest of the environment is passed on. Inherited values of the three names set above are
    // left out, since with a name given twice it would be open which value the child sees.
    // KIVREL_DEV_MODE is dropped altogether, so the developer's own setting cannot change the
    // result.
    for (char** e = environ; *e; ++e) {
      const std::string v = *e;
      if (!v.starts_with("KIVREL_DATA_DIR=") && !v.starts_with("KIVREL_PROFILE=") &&
          !v.starts_with("XDG_DATA_HOME=") && !v.starts_with("KIVREL_DEV_MODE="))
        env.push_back(v);
    }
    // These pointers lead into the strings of env, which therefore must not change before the
    // spawn. The list ends with a null pointer, as posix_spawn expects.
    std::vector<char*> envp;
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    const fs::path in = data.parent_path() / "enter.txt";
    // The temporary stream closes at the end of this statement, so the line is on disk before the
    // child opens the file.
    std::ofstream(in) << "\n";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int input[2] = {-1, -1};
    // Close-on-exec keeps the pipe's own descriptors out of the child, while the copy made on
    // descriptor 0 stays open. If the child inherited the writing end too, it would not see the
    // end of its input when the test closes it.
    if (held_input && ::pipe2(input, O_CLOEXEC) == 0) {
      posix_spawn_file_actions_adddup2(&actions, input[0], 0);
      input_ = input[1];
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Both streams share one open file and one write position, so neither overwrites the other.
    // The order matters: descriptor 1 must already be the file when it is copied to 2.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::string exe = kIndexer.string(), flag = "--mode";
    std::string mode_arg = mode;
    char* argv[] = {exe.data(), flag.data(), mode_arg.data(), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The child has its own copy of the reading end by now.
    if (input[0] >= 0) ::close(input[0]);
  }
  ~IndexerProcess() {
    // Closing the pipe gives a child still waiting at the prompt an end of input, on which it
    // takes the default store instead of waiting on.
    if (input_ >= 0) ::close(input_);
  }
  void answer(const std::string& line) {
    // Can be used once per process and needs held_input, because the pipe is closed after this
    // line.
    [[maybe_unused]] ssize_t n = ::write(input_, line.data(), line.size());
    ::close(input_);
    // Keeps the destructor from closing the same number again, which might belong to another file
    // by then.
    input_ = -1;
  }
  std::string output_so_far() const {
    // The file is opened anew on each call, so a polling test sees what the child has added since.
    // A file that is absent or empty gives an empty string.
    std::stringstream s;
    s << std::ifstream(out_).rdbuf();
    return s.str();
  }
  ProcessResult wait() {
    int status = 0;
    // The output is read after the child has ended and is therefore complete.
    waitpid(pid_, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output_so_far()};
  }

 private:
  fs::path out_;
  pid_t pid_ = -1;
  int input_ = -1;
};

ProcessResult run_indexer(const fs::path& data, const fs::path& profile, const std::string& mode) {
  return IndexerProcess(data, profile, mode).wait();
}

// One test message. Ids are given without angle brackets, which write_message adds; an empty
// in_reply_to or cc leaves that header out.
struct Message {
  std::string file, message_id, in_reply_to, from_name, from_address, to, cc, subject, body;
  std::time_t date;
  std::string attachment;  // file name of one attachment, or empty
};

void write_message(const fs::path& dir, const Message& m) {
  fs::create_directories(dir);
  // Binary mode keeps the CRLF line ends exactly as written here.
  std::ofstream f(dir / m.file, std::ios::binary);
  f << "Message-ID: <" << m.message_id << ">\r\n";
  if (!m.in_reply_to.empty()) f << "In-Reply-To: <" << m.in_reply_to << ">\r\n";
  f << "From: " << m.from_name << " <" << m.from_address << ">\r\n";
  f << "To: " << m.to << "\r\n";
  if (!m.cc.empty()) f << "Cc: " << m.cc << "\r\n";
  f << "Subject: " << m.subject << "\r\nDate: " << rfc_date(m.date) << "\r\nMIME-Version: 1.0\r\n";
  if (m.attachment.empty()) {
    f << "Content-Type: text/plain; charset=utf-8\r\n\r\n" << m.body << "\r\n";
    return;
  }
  // With an attachment the message becomes two MIME parts. The encoded content is eight base64
  // characters with one of padding, thus five bytes, the size the first test expects.
  f << "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
    << "Content-Type: text/plain; charset=utf-8\r\n\r\n"
    << m.body << "\r\n--b\r\nContent-Type: application/pdf\r\n"
    << "Content-Disposition: attachment; filename=\"" << m.attachment << "\"\r\n"
    << "Content-Transfer-Encoding: base64\r\n\r\nSGVsbG8=\r\n--b--\r\n";
}

// Accepts the stored id with or without angle brackets. The pointer leads into doc.events and is
// valid while that vector is unchanged; it is null when no event has the id.
const EventRecord* by_message_id(const SnapshotDocument& doc, const std::string& id) {
  for (const EventRecord& e : doc.events) {
    if (e.threading.message_id &&
        (*e.threading.message_id == id || *e.threading.message_id == "<" + id + ">")) {
      return &e;
    }
  }
  return nullptr;
}

std::string bare(std::string id) {
  // Two characters at least are needed, so a lone "<" is returned as it is.
  if (id.size() >= 2 && id.front() == '<' && id.back() == '>') id = id.substr(1, id.size() - 2);
  return id;
}

class IndexerCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test target depends on the executable: its absence is a fault, not a reason to skip.
    ASSERT_TRUE(fs::exists(kIndexer)) << "selvarin-indexer not built at " << kIndexer;
    data = dir.path() / "data";
    fs::create_directories(data);
  }
  // Reads the snapshot the child wrote and also expects it not to be stored as plain text. The
  // checks are EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
  // value.
  SnapshotDocument read_back() {
    LocalSecretsStore secrets;
    SnapshotReadResult r = read_snapshot(data / "kivrel_snapshot.json", secrets);
    EXPECT_EQ(r.status, SnapshotReadStatus::kOk) << r.error;
    EXPECT_FALSE(r.was_plaintext);
    return std::move(r.document);
  }
  TempDir dir;
  fs::path data;
};

TEST_F(IndexerCliTest, FullThenIncrementalOverAMaildirMatchTheSourceMessages) {
  const fs::path maildir = dir.path() / "Maildir";
  // Message dates count back from now, so they stay inside or outside the 30-day range whenever
  // the test runs.
  const std::time_t now = std::time(nullptr);
  const std::vector<Message> inbox = {
      {"1.M1:2,S", "m1@example.org", "", "Ann Example", "ann@example.org", "Me <me@example.com>",
       "Cy <cy@example.net>", "Budget 2025", "First line\n\n\nsecond", now - 3 * 86400,
       "budget_v2.pdf"},
      {"2.M2:2,S", "m2@example.org", "s1@example.com", "Bob", "bob@example.org", "me@example.com",
       "", "Re: Plan", "Thanks", now - 2 * 86400, ""},
      {"3.M3:2,", "m3@example.org", "", "Very Old", "old@example.org", "me@example.com", "",
       "Ancient", "x", now - 400 * 86400, ""},  // outside the 30-day range
  };
  // Sent two and a half days ago, between m2 and m1. It is still expected last below, which shows
  // that events are sorted within a folder and not across folders.
  const Message sent = {"4.M4:2,S",         "s1@example.com",    "", "Me",
                        "me@example.com",   "bob@example.org",   "", "Plan",
                        "Here is the plan", now - 5 * 86400 / 2, ""};
  for (const Message& m : inbox) write_message(maildir / "cur", m);
  write_message(maildir / ".Sent" / "cur", sent);
  fs::create_directories(maildir / "new");
  fs::create_directories(maildir / "tmp");
  std::ofstream(data / "config.json")
      << R"({"indexing": {"time_range_days": 30, "max_items_per_folder": 999999}})";

  const ProcessResult full = run_indexer(data, maildir, "full");
  ASSERT_EQ(full.exit_code, 0) << full.output;
  SnapshotDocument doc = read_back();
  // Four messages were written and the one 400 days old is left out.
  ASSERT_EQ(doc.events.size(), 3u) << full.output;
  // Inbox newest first, then Sent.
  EXPECT_EQ(bare(*doc.events[0].threading.message_id), "m2@example.org");
  EXPECT_EQ(bare(*doc.events[1].threading.message_id), "m1@example.org");
  EXPECT_EQ(bare(*doc.events[2].threading.message_id), "s1@example.com");
  for (const Message* m : {&inbox[0], &inbox[1], &sent}) {
    const EventRecord* e = by_message_id(doc, m->message_id);
    ASSERT_TRUE(e) << m->message_id;
    EXPECT_EQ(e->subject, m->subject);
    // The address tells which message this is: the one from the Sent folder goes out, the two from
    // the Inbox came in.
    EXPECT_EQ(e->direction, m == &sent ? "out" : "in");
    EXPECT_EQ(e->sender.name, m->from_name);
    EXPECT_EQ(e->sender.address, m->from_address);
    EXPECT_EQ(*e->sent_at, outlook::DateTime::from_unix(m->date).to_text());
    EXPECT_EQ(e->timestamp, e->sent_at);
    // The profile names no owner: the store is named after the sender of its Sent mail.
    EXPECT_EQ(e->source_mailbox, "me@example.com");
    EXPECT_TRUE(e->id && !e->id->empty());
    if (!m->in_reply_to.empty()) {
      EXPECT_EQ(bare(*e->threading.in_reply_to), m->in_reply_to);
    }
  }
  const EventRecord& first = *by_message_id(doc, "m1@example.org");
  ASSERT_EQ(first.to.size(), 1u);
  EXPECT_EQ(first.to[0].address, "me@example.com");
  ASSERT_EQ(first.cc.size(), 1u);
  EXPECT_EQ(first.cc[0].name, "Cy");
  ASSERT_EQ(first.attachments.size(), 1u);
  EXPECT_EQ(first.attachments[0].filename, "budget_v2.pdf");
  EXPECT_EQ(first.attachments[0].size, 5);
  // The run of line breaks in the body becomes a single space in the snippet.
  EXPECT_EQ(*first.body_snippet, "First line second");
  EXPECT_EQ(doc.export_metadata["source_mailbox"], "me@example.com");
  EXPECT_EQ(doc.export_metadata["skipped_folders"], ordered_json::array());
  EXPECT_EQ(read_progress(data / "export_progress.json")["status"], "complete");
  // One summary file per run, hence two after the incremental run below.
  EXPECT_EQ(std::distance(fs::directory_iterator(data / "logs"), {}), 1);

  // New mail since the full run; the incremental run adds only it.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a new summary file name
  write_message(maildir / "new",
                {"5.M5", "m5@example.org", "m1@example.org", "Ann Example", "ann@example.org",
                 "me@example.com", "", "Re: Budget 2025", "ok", std::time(nullptr), ""});
  const ProcessResult inc = run_indexer(data, maildir, "incremental");
  ASSERT_EQ(inc.exit_code, 0) << inc.output;
  EXPECT_NE(inc.output.find("[INCREMENTAL] After deduplication: 1 truly new emails"),
            std::string::npos)
      << inc.output;
  const SnapshotDocument after = read_back();
  ASSERT_EQ(after.events.size(), 4u);
  // The events of the full run keep their ids and places. The new one is appended at the end
  // although it is the newest, so the newest-first order holds for a full run but not after an
  // incremental one.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(after.events[i].id, doc.events[i].id);
  EXPECT_EQ(bare(*after.events[3].threading.message_id), "m5@example.org");
  EXPECT_EQ(after.export_metadata["is_incremental"], true);
  // An incremental run keeps the time of the full export it builds on.
  EXPECT_EQ(after.export_metadata["export_time"], doc.export_metadata["export_time"]);
  EXPECT_EQ(after.export_metadata["total_events"], 4);
  EXPECT_EQ(std::distance(fs::directory_iterator(data / "logs"), {}), 2);
}

TEST_F(IndexerCliTest, EveryFileAndFolderOfARunIsPrivateUnderUmask022) {
  const fs::path maildir = dir.path() / "Maildir";
  write_message(maildir / "cur", {"1.M1:2,S", "p1@example.org", "", "Ann", "ann@example.org",
                                  "me@example.com", "", "Private", "x", std::time(nullptr), ""});
  // The child inherits this mask, under which new files would be 0644 and folders 0755 unless the
  // indexer sets stricter modes itself.
  const mode_t old_umask = ::umask(022);
  // What an earlier version left open: the folders 0755, the files 0644.
  fs::create_directories(data / "logs");
  std::ofstream(data / "config.json") << R"({"indexing": {"time_range_days": 30}})";
  std::ofstream(data / "logs" / "kivrel_activity.log") << "searched: merger\n";
  fs::permissions(data, fs::perms(0755), fs::perm_options::replace);
  fs::permissions(data / "config.json", fs::perms(0644), fs::perm_options::replace);

  const ProcessResult full = run_indexer(data, maildir, "full");
  const ProcessResult incremental = run_indexer(data, maildir, "incremental");
  ::umask(old_umask);
  // The assertions wait until the old mask is back, because a failed ASSERT leaves the test at
  // once and would let the changed mask reach later tests.
  ASSERT_EQ(full.exit_code, 0) << full.output;
  ASSERT_EQ(incremental.exit_code, 0) << incremental.output;
  ASSERT_TRUE(fs::exists(data / "kivrel_snapshot.json"));
  const auto mode = [](const fs::path& p) { return fs::symlink_status(p).permissions(); };
  EXPECT_EQ(mode(data) & fs::perms(077), fs::perms::none);
  size_t checked = 0;
  for (const auto& entry : fs::recursive_directory_iterator(data)) {
    // 077 covers the bits of group and others: 0755 leaves 055 and fails, 0700 leaves nothing.
    EXPECT_EQ(mode(entry.path()) & fs::perms(077), fs::perms::none) << entry.path();
    ++checked;
  }
  // Without a minimum the loop would also pass on an almost empty directory.
  EXPECT_GE(checked, 6u) << "snapshot, progress, config, summaries, logs";
}

TEST_F(IndexerCliTest, ASecondProcessWaitsForTheRunningOne) {
  const fs::path maildir = dir.path() / "Maildir";
  write_message(maildir / "cur", {"1.M1:2,S", "m1@x", "", "A", "a@x", "b@x", "", "S", "b",
                                  std::time(nullptr) - 86400, ""});
  // The test takes the lock the indexer itself uses, named by the snapshot's path. The optional
  // allows it to be released in the middle of the test.
  std::optional<RunLock> held(std::in_place, data / "kivrel_snapshot.json");
  IndexerProcess second(data, maildir, "full");
  std::string out;
  // Polls for up to five seconds, 100 times 50 ms, and stops at the first lock message.
  for (int i = 0; i < 100 && out.find("[LOCK]") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    out = second.output_so_far();
  }
  EXPECT_NE(out.find("[LOCK] Another indexing run is writing this data directory; waiting"),
            std::string::npos)
      << out;
  // A waiting run must not have begun to write, and the progress file would show that it had.
  EXPECT_FALSE(fs::exists(data / "export_progress.json"));
  // The lock must go before wait(), or the child would wait for the lock and the test for the
  // child.
  held.reset();
  const ProcessResult r = second.wait();
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(read_back().events.size(), 1u);
}

TEST_F(IndexerCliTest, StandaloneRunWritesTheDiagnosticLogAndShowsThePromptAtOnce) {
  const fs::path maildir = dir.path() / "Maildir";
  write_message(maildir / "cur", {"1.M1:2,S", "m1@x", "", "A", "a@x", "b@x", "", "S", "b",
                                  std::time(nullptr) - 86400, ""});
  // Lies below the XDG_DATA_HOME that IndexerProcess sets for the child.
  const fs::path log = dir.path() / "xdg" / "KIVREL" / "logs" / "kivrel_debug.log";
  IndexerProcess run(data, maildir, "full", true);
  auto log_text = [&] {
    std::stringstream s;
    s << std::ifstream(log).rdbuf();
    return s.str();
  };
  // The prompt waits for its answer both on the console and, as a record, in the log.
  bool prompted = false;
  // Gives the child up to ten seconds, 200 times 50 ms, to show the prompt.
  for (int i = 0; i < 200 && !prompted; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The prompt has no line end, so it appears here only if the child flushes it before reading.
    // The log record ends in a line feed and lacks the prompt's trailing space.
    prompted = run.output_so_far().ends_with("Selection [1]: ") &&
               log_text().find("| INFO     | Selection [1]:\n") != std::string::npos;
  }
  EXPECT_TRUE(prompted) << run.output_so_far() << "\n--- log ---\n" << log_text();
  run.answer("\n");
  const ProcessResult r = run.wait();
  ASSERT_EQ(r.exit_code, 0) << r.output;
  const std::string text = log_text();
  // Enter takes the first store; the prompt lowers its name, so the folder Maildir is reported as
  // maildir.
  EXPECT_NE(text.find("| INFO     | [INFO] Mailbox selected: maildir\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("| INFO     | [SUCCESS] Wrote 1 events to "), std::string::npos) << text;
}

TEST_F(IndexerCliTest, MailingListCorpusFullThenIncremental) {
  const fs::path corpus = fs::path(KIVREL_SHARED_DIR) / "corpora" / "mailing-list-maildir";
  if (!fs::exists(corpus)) GTEST_SKIP() << "corpus absent: " << corpus;
  // The Inbox of a Maildir is its top level: cur/, new/ and loose message files.
  std::set<std::string> header_ids;
  std::size_t files = 0;
  auto scan = [&](const fs::path& d) {
    if (!fs::is_directory(d)) return;
    for (const auto& entry : fs::directory_iterator(d)) {
      if (!entry.is_regular_file()) continue;
      ++files;
      std::ifstream f(entry.path());
      // Stops at the blank line that ends the headers, so an id quoted in a body is not counted.
      // With CRLF files that line still holds its "\r".
      for (std::string line; std::getline(f, line) && line != "\r" && !line.empty();) {
        // Header names may be in any case. The length test requires at least one character after
        // the eleven of the name and colon.
        if (line.size() > 11 && strncasecmp(line.c_str(), "Message-ID:", 11) == 0) {
          std::string id = line.substr(11);
          id.erase(0, id.find_first_not_of(" \t"));
          id.erase(id.find_last_not_of(" \t\r") + 1);
          header_ids.insert(bare(id));
        }
      }
    }
  };
  scan(corpus);
  scan(corpus / "cur");
  scan(corpus / "new");
  // 30000 days are about 82 years, so old list mail is not cut off by date.
  std::ofstream(data / "config.json")
      << R"({"indexing": {"time_range_days": 30000, "max_items_per_folder": 999999}})";

  const ProcessResult full = run_indexer(data, corpus, "full");
  ASSERT_EQ(full.exit_code, 0) << full.output;
  const SnapshotDocument doc = read_back();
  // Files are counted one by one, while the ids are compared as sets, where an id carried by two
  // files counts once.
  EXPECT_EQ(doc.events.size(), files) << full.output;
  std::set<std::string> indexed;
  for (const EventRecord& e : doc.events) {
    ASSERT_TRUE(e.threading.message_id);
    indexed.insert(bare(*e.threading.message_id));
    EXPECT_TRUE(e.sent_at) << *e.threading.message_id;
  }
  EXPECT_EQ(indexed, header_ids);
  for (std::size_t i = 1; i < doc.events.size(); ++i) {
    // The dates are compared as text, and equal neighbours are allowed.
    EXPECT_GE(*doc.events[i - 1].timestamp, *doc.events[i].timestamp) << "newest first";
  }

  // Nothing new: the snapshot stays as the full run wrote it.
  const ProcessResult inc = run_indexer(data, corpus, "incremental");
  ASSERT_EQ(inc.exit_code, 0) << inc.output;
  EXPECT_NE(inc.output.find("[INCREMENTAL] Nothing new: the snapshot stays as it was"),
            std::string::npos)
      << inc.output;
  const SnapshotDocument after = read_back();
  EXPECT_EQ(event_ids(after), event_ids(doc));
  // The metadata has to match too, export time included, so a rewrite with the same events would
  // be noticed.
  EXPECT_EQ(after.export_metadata, doc.export_metadata);
}

TEST_F(IndexerCliTest, BrokenMessagesDegradeWithoutStoppingTheRun) {
  const fs::path corpus = fs::path(KIVREL_SHARED_DIR) / "corpora" / "broken-messages";
  if (!fs::exists(corpus)) GTEST_SKIP() << "corpus absent: " << corpus;
  // The messages are loose files; a temporary Maildir's cur/ holds copies of them.
  const fs::path maildir = dir.path() / "Maildir";
  fs::create_directories(maildir / "cur");
  fs::create_directories(maildir / "new");
  std::size_t n = 0;
  for (const auto& entry : fs::recursive_directory_iterator(corpus)) {
    if (entry.is_regular_file()) {
      // The running number keeps the copies apart when two subfolders of the corpus hold files of
      // the same name.
      fs::copy_file(entry.path(), maildir / "cur" / (std::to_string(++n) + ".broken:2,S"));
    }
  }
  std::ofstream(data / "config.json") << R"({"indexing": {"time_range_days": 30000}})";
  const ProcessResult full = run_indexer(data, maildir, "full");
  ASSERT_EQ(full.exit_code, 0) << full.output;
  const SnapshotDocument doc = read_back();
  // A broken message may be left out, but none may appear twice, and at least one must get
  // through.
  EXPECT_LE(doc.events.size(), n);
  EXPECT_GT(doc.events.size(), 0u) << full.output;
  EXPECT_EQ(read_progress(data / "export_progress.json")["status"], "complete");
}

TEST_F(IndexerCliTest, OfflineStoreOfAnOutlookComAccountIndexesItsInbox) {
  const fs::path ost = fs::path(KIVREL_SHARED_DIR) / "corpora" / "outlook-com-4k-pages.ost";
  if (!fs::exists(ost)) GTEST_SKIP() << "corpus absent: " << ost;
  std::ofstream(data / "config.json")
      << R"({"indexing": {"time_range_days": 30000, "max_items_per_folder": 999999}})";
  // The profile is a single file here, where the other tests pass a folder.
  const ProcessResult full = run_indexer(data, ost, "full");
  ASSERT_EQ(full.exit_code, 0) << full.output;
  EXPECT_NE(full.output.find("[INFO] Using Inbox folder: Inbox\n"), std::string::npos);
  EXPECT_NE(full.output.find("[INFO] Using Sent folder: Sent Items\n"), std::string::npos);
  const SnapshotDocument doc = read_back();
  // A multiset, so that a message indexed twice would fail the comparison.
  std::multiset<std::string> subjects;
  for (const EventRecord& e : doc.events) {
    subjects.insert(e.subject);
    EXPECT_EQ(e.direction, "in");
    if (e.subject == "single PDF") {
      ASSERT_EQ(e.attachments.size(), 1u);
      EXPECT_TRUE(e.attachments[0].filename.ends_with(".pdf")) << e.attachments[0].filename;
    }
  }
  EXPECT_EQ(subjects,
            (std::multiset<std::string>{"single PDF", "Welcome to your new Outlook.com account"}));
  EXPECT_EQ(doc.export_metadata["skipped_folders"], ordered_json::array());

  // A chosen folder of appointments: nothing indexed, and the summary says what was passed over.
  std::ofstream(data / "config.json")
      << R"({"indexing": {"time_range_days": 30000, "max_items_per_folder": 999999},
            "mailbox": {"selected_folders": ["Calendar"]}})";
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a new summary file name
  const ProcessResult calendar = run_indexer(data, ost, "full");
  ASSERT_EQ(calendar.exit_code, 0) << calendar.output;
  // A full run replaces the snapshot: the two messages of the run before are gone and not kept
  // beside the empty result.
  EXPECT_EQ(read_back().events.size(), 0u);
  const std::string folder = "Calendar/United States holidays",
                    counts = "160 items (160 appointments)";
  EXPECT_NE(calendar.output.find("  -> Passed over in " + folder + " (not mail): " + counts),
            std::string::npos)
      << calendar.output;
  const std::string passed = folder + ": " + counts;
  bool in_summary = false;
  // The folder holds the summaries of both runs, so each file is searched and one hit is enough.
  for (const auto& f : fs::directory_iterator(data / "logs")) {
    std::stringstream text;
    text << std::ifstream(f.path()).rdbuf();
    in_summary |=
        text.str().find("Passed over (not mail):\n  - " + passed + "\n") != std::string::npos;
  }
  EXPECT_TRUE(in_summary);
}

// Numbered message files as nmh and Claws Mail keep them, with mail as it is really written:
// a stray byte in a UTF-8 body and an In-Reply-To that carries a comment.
TEST_F(IndexerCliTest, MhFoldersIndexWithTheirRepliesLinked) {
  const fs::path mh = dir.path() / "Mail";
  const std::time_t now = std::time(nullptr);
  // Adds the blank line between headers and body itself, so the headers passed in must end with a
  // line feed.
  auto write = [&](const fs::path& file, const std::string& headers, const std::string& body) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << headers << "\n" << body;
  };
  write(mh / "sent" / "1",
        "Message-ID: <s1@example.com>\nFrom: Me <me@example.com>\nTo: ann@example.org\n"
        "Subject: Plan\nDate: " +
            rfc_date(now - 3 * 86400) + "\n",
        "Here is the plan\n");
  write(mh / "inbox" / "1",
        "Message-ID: <r1@example.org>\nIn-Reply-To: <s1@example.com> (message from Me)\n"
        "From: Ann <ann@example.org>\nTo: me@example.com\nSubject: Re: Plan\n"
        "Date: " +
            rfc_date(now - 2 * 86400) + "\nContent-Type: text/plain; charset=utf-8\n",
        "\xc3\x89lodie says \x92ok\x92 to the caf\xc3\xa9\n");
  write(mh / "inbox" / "2",
        "Message-ID: <r2@example.org>\nFrom: Bob <bob@example.org>\nTo: me@example.com\n"
        "Subject: Lunch\nDate: " +
            rfc_date(now - 86400) + "\n",
        "Noon?\n");
  // Neither this file nor the next has a plain number as its name, and neither may become a
  // message: three events are expected from the three numbered files.
  std::ofstream(mh / "inbox" / ".mh_sequences") << "unseen: 2\n";
  std::ofstream(mh / "inbox" / ",3") << "Subject: deleted\n\nx\n";  // removed by rmm
  std::ofstream(data / "config.json") << R"({"indexing": {"time_range_days": 30}})";

  const ProcessResult full = run_indexer(data, mh, "full");
  ASSERT_EQ(full.exit_code, 0) << full.output;
  SnapshotDocument doc = read_back();
  ASSERT_EQ(doc.events.size(), 3u) << full.output;
  const EventRecord* reply = by_message_id(doc, "r1@example.org");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->direction, "in");
  // The comment after the id is dropped while the angle brackets stay, so the value equals the
  // Message-ID of the sent message and the thread builder can link the two.
  EXPECT_EQ(*reply->threading.in_reply_to, "<s1@example.com>");
  // Each stray 0x92 byte, invalid in UTF-8, becomes one U+FFFD, and the accented letters around it
  // survive.
  EXPECT_EQ(*reply->body_snippet, "\u00c9lodie says \ufffdok\ufffd to the caf\u00e9");
  EXPECT_EQ(by_message_id(doc, "s1@example.com")->direction, "out");

  // Moves the events out of doc, so by_message_id must not be called on it afterwards.
  auto events = std::make_shared<EventArray>(std::move(doc.events));
  ThreadBuilder builder(events);
  builder.build();
  const ThreadNode* node = builder.find_by_message_id("<r1@example.org>");
  ASSERT_TRUE(node && node->parent);
  // The reply is in inbox and its parent in sent, so the link crosses folders.
  EXPECT_EQ(node->parent->message_id, "<s1@example.com>");
  EXPECT_EQ(node->connection_method, ConnectionMethod::kInReplyTo);
}

TEST_F(IndexerCliTest, PortugueseMaildirResolvesItsSentFolder) {
  const fs::path maildir = dir.path() / "Maildir";
  const std::time_t now = std::time(nullptr);
  write_message(maildir / "cur",
                {"1.M1:2,S", "m1@x", "", "Ana", "ana@x", "eu@x", "", "Olá", "b", now - 86400, ""});
  // The leading dot marks a subfolder of the Maildir; the folder's name is reported without it
  // below.
  write_message(maildir / ".Itens Enviados" / "cur", {"2.M2:2,S", "m2@x", "m1@x", "Eu", "eu@x",
                                                      "ana@x", "", "Re: Olá", "b", now - 3600, ""});
  fs::create_directories(maildir / "new");
  std::ofstream(data / "config.json") << R"({"indexing": {"time_range_days": 30}})";
  const ProcessResult full = run_indexer(data, maildir, "full");
  ASSERT_EQ(full.exit_code, 0) << full.output;
  EXPECT_NE(full.output.find("[INFO] Using Sent folder: Itens Enviados\n"), std::string::npos)
      << full.output;
  const SnapshotDocument doc = read_back();
  ASSERT_EQ(doc.events.size(), 2u);
  // The direction shows that the folder was not just found but treated as sent mail.
  EXPECT_EQ(by_message_id(doc, "m2@x")->direction, "out");
  EXPECT_EQ(doc.export_metadata["skipped_folders"], ordered_json::array());
}

}  // namespace
}  // namespace kivrel::indexer::testing
