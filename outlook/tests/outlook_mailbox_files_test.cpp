// The mailbox-file implementation over real corpora and generated mailboxes.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "outlook/display.h"
#include "outlook/installation.h"
#include "outlook/outlook.h"
#include "outlook/outlook_folders.h"
#include "outlook/outlook_scanner.h"
#include "outlook_test_support.h"

namespace kivrel::outlook {
namespace {

namespace fs = std::filesystem;
using testing::corpus;
using testing::TempDir;

// With no name given, the store shows one of its own: the directory's name for a Maildir, or
// "Personal Folders" for the PST used below.
Profile one_store(const fs::path& p, std::string name = "") {
  return Profile{{{p, std::move(name)}}, ""};
}

// The caller opens a ComSession first and keeps it for as long as it uses the objects reached from
// here.
Namespace open_ns(const std::shared_ptr<Installation>& inst) {
  return inst->create_application().GetNamespace("MAPI");
}

// Everything the indexer reads of an item, as one line of text.
std::string describe(const Item& i) {
  // Lets an OutlookError through, so that callers decide how an unreadable item counts. Two items
  // are taken as equal when these lines match, so a field left out here goes unchecked in the
  // comparisons.
  std::string s = i.Subject().to_text() + " | " + i.SenderName().to_text() + " <" +
                  i.SenderEmailAddress().to_text() + "> | " + i.SentOn().to_text() + " | " +
                  i.ReceivedTime().to_text() + " |";
  for (Recipient r : i.Recipients())
    s += " " + r.Type().to_text() + ":" + r.Name().to_text() + "<" + r.Address().to_text() + ">";
  s += " |";
  for (Attachment a : i.Attachments())
    s += " " + a.FileName().to_text() + "(" + a.Size().to_text() + ")";
  auto pa = i.PropertyAccessor();
  // A property the message lacks arrives as an error in its slot and prints as "-", so it does not
  // make the whole item unreadable.
  for (auto& v :
       pa.GetProperties({kPropMessageId, kPropInReplyTo, kPropConversationIndex, kPropBodySize}))
    s += " | " + (v.error() ? std::string("-") : v.to_text());
  s += " | " + i.Body().to_text();
  return s;
}

// Folder path -> sorted descriptions of its items (unreadable items as "unreadable").
std::map<std::string, std::multiset<std::string>> read_all(const Folder& root) {
  // Starts at the folders below the root, so paths do not carry the root's name. The multiset
  // ignores the order of items within a folder, which may differ between formats for equal dates,
  // but still counts duplicates.
  std::map<std::string, std::multiset<std::string>> out;
  for (Folder top : root.Folders())
    for (auto& [f, path] : _collect_folders_recursive(top, top.Name())) {
      auto& items = out[path];
      Items list = f.Items();
      list.Sort("[SentOn]", true);
      for (Item i : list) {
        try {
          items.insert(describe(i));
        } catch (const OutlookError&) {
          // Keeps a place for the item, so the totals of two stores can still be compared.
          items.insert("unreadable");
        }
      }
    }
  return out;
}

// The Maildir and the mbox are generated with the same arguments, so their counts and trees must
// agree. The eml directory gets copies of the messages in the Maildir's cur/.
TEST(OutlookMailboxFiles, AProfileOfEveryKindListsStoresAccountsAndTrees) {
  TempDir maildir, mbox, eml;
  ASSERT_TRUE(testing::generate_mailbox("maildir", 120, 6, maildir.path()));
  ASSERT_TRUE(testing::generate_mailbox("mbox", 120, 6, mbox.path()));
  fs::create_directories(eml.path() / "Projects");
  int n = 0;
  for (auto& e : fs::directory_iterator(maildir.path() / "cur")) {
    ++n;
    // Every third file goes to Projects (n = 3, 6, 9 and so on) and the others stay at the top,
    // where they count as the inbox.
    fs::copy_file(e.path(),
                  eml.path() / (n % 3 ? "" : "Projects") / ("m" + std::to_string(n) + ".eml"));
  }
  Profile p = one_store(maildir.path(), "me@maildir");
  p.stores.push_back({mbox.path(), "me@mbox"});
  p.stores.push_back({eml.path(), ""});
  bool have_pst = fs::exists(corpus("folders-and-contacts.pst"));
  if (have_pst) p.stores.push_back({corpus("folders-and-contacts.pst"), ""});
  auto inst = mailbox_files_installation(p);

  auto prereq = check_prerequisites(*inst);
  EXPECT_TRUE(prereq.outlook_accessible);
  EXPECT_TRUE(prereq.has_local_data);
  EXPECT_FALSE(prereq.outlook_version.empty());
  std::vector<std::string> kinds;
  // A store whose file is reported missing gets a "?", so matching the plain kinds also proves
  // that each file was found.
  for (auto& s : prereq.stores) kinds.push_back(s.file_type + (s.file_exists ? "" : "?"));
  std::vector<std::string> expected = {"maildir", "mbox", "eml"};
  if (have_pst) expected.push_back("pst");
  EXPECT_EQ(kinds, expected);

  auto accounts = get_accounts(*inst, std::chrono::milliseconds(1));
  ASSERT_EQ(accounts.size(), expected.size());
  EXPECT_EQ(accounts[0].name, "me@maildir");
  EXPECT_GT(accounts[0].inbox_count, 0);
  EXPECT_GT(accounts[0].sent_count, 0);
  EXPECT_EQ(accounts[0].inbox_count, accounts[1].inbox_count);
  EXPECT_EQ(accounts[0].sent_count, accounts[1].sent_count);
  EXPECT_EQ(accounts[2].name, eml.path().filename().string());
  // The eml store has just two folders, so the inbox and the last folder listed together must hold
  // all n copied files.
  EXPECT_EQ(accounts[2].inbox_count + get_folders(*inst, accounts[2].name).back().count, n);

  auto tree = get_folder_tree(*inst, std::string("me@mbox"));
  std::vector<std::string> top;
  for (auto& node : tree.folders) top.push_back(node.path);
  // Inbox comes first and the rest follow byte order: "[" sorts after the capital letters, and
  // "É", which starts with a high byte in UTF-8, comes last.
  EXPECT_EQ(top,
            (std::vector<std::string>{"Inbox", "Archive", "Caixa de Entrada", "Clients", "Gesendet",
                                      "Posteingang", "Projekte", "Sent Items", "[Gmail]/All Mail",
                                      "[Gmail]/Sent Mail", "Éléments envoyés"}));
  EXPECT_EQ(get_folder_tree(*inst, std::string("me@maildir")).message, tree.message);
}

TEST(OutlookMailboxFiles, MaildirCorpusFoldersAndHeaders) {
  if (!fs::exists(corpus("mailing-list-maildir"))) GTEST_SKIP() << "../shared/corpora is absent";
  auto inst = mailbox_files_installation(one_store(corpus("mailing-list-maildir")));
  ComSession session;
  Namespace ns = open_ns(inst);
  Folder root = ns.Stores().Item(1).GetRootFolder();
  EXPECT_EQ(root.Name(), "mailing-list-maildir");
  std::vector<std::string> tree;
  std::map<std::string, long> counts;
  for (Folder top : root.Folders())
    for (auto& [f, path] : _collect_folders_recursive(top, top.Name())) {
      tree.push_back(path);
      // Counts the messages directly in this folder; "bar" with 6 does not include the 7 of
      // "bar/baz".
      counts[path] = f.Items().Count();
    }
  EXPECT_EQ(tree, (std::vector<std::string>{"Inbox", "bar", "bar/baz", "foo", "foo/baz"}));
  // cur/, new/ and loose files all count.
  EXPECT_EQ(counts, (std::map<std::string, long>{
                        {"Inbox", 28}, {"bar", 6}, {"bar/baz", 7}, {"foo", 6}, {"foo/baz", 6}}));

  Items inbox = ns.GetDefaultFolder(kFolderInbox).Items();
  inbox.Sort("[SentOn]", true);
  Item newest = inbox.Item(1);
  EXPECT_EQ(newest.Subject(), Value("Re: [aur-general] Guidelines: cp, mkdir vs install"));
  Item accented = inbox.Item(2);
  EXPECT_EQ(accented.Subject(), Value("Essai accentué"));
  EXPECT_EQ(accented.SenderName(), Value("Olivier Berger"));
  EXPECT_EQ(accented.SenderEmailAddress(), Value("olivier.berger@it-sudparis.eu"));
  EXPECT_EQ(accented.Class(), Value(item_class::kMail));
  // Starts later than any date in the corpus, so the first message passes. Equal neighbours are
  // allowed, since a sort may leave them in either order.
  DateTime previous{9999};
  for (Item i : inbox) {
    Value sent = i.SentOn();
    const DateTime* d = sent.date();
    ASSERT_NE(d, nullptr);
    EXPECT_LE(*d, previous) << "newest first";
    previous = *d;
  }
}

TEST(OutlookMailboxFiles, EveryItemIsFoundAgainByItsEntryId) {
  if (!fs::exists(corpus("mailing-list-maildir"))) GTEST_SKIP() << "../shared/corpora is absent";
  TempDir mbox;
  ASSERT_TRUE(testing::generate_mailbox("mbox", 150, 5, mbox.path()));
  Profile p = one_store(corpus("mailing-list-maildir"));
  p.stores.push_back({mbox.path(), "generated"});
  if (fs::exists(corpus("folders-and-contacts.pst")))
    p.stores.push_back({corpus("folders-and-contacts.pst"), ""});
  auto inst = mailbox_files_installation(p);
  ComSession session;
  Namespace ns = open_ns(inst);
  // One set for all the stores: an id must be unique across the whole profile, because
  // GetItemFromID is given no store to look in.
  std::set<std::string> ids;
  long items = 0;
  for (Store s : ns.Stores())
    for (auto& [f, path] : _collect_folders_recursive(s.GetRootFolder(), "")) {
      for (Item i : f.Items()) {
        std::string id = i.EntryID().to_text();
        EXPECT_TRUE(ids.insert(id).second) << "unique: " << path;
        Item again = ns.GetItemFromID(id);
        EXPECT_EQ(again.EntryID(), Value(id));
        try {
          // Either side may throw here; the handler then requires the first item to fail as well.
          EXPECT_EQ(again.Subject(), i.Subject());
        } catch (const OutlookError&) {
          EXPECT_THROW(i.Subject(), OutlookError);  // a malformed message stays unreadable
        }
        ++items;
      }
    }
  // Shows that the loops above really went through items.
  EXPECT_GT(items, 200);
  try {
    ns.GetItemFromID("4B5631DEADBEEF");
    FAIL() << "a vanished item must fail";
  } catch (const OutlookError& e) {
    EXPECT_EQ(e.hresult(), hresult::kNotFound);
  }
}

// Ids are noted in one session and looked up in another, after the files have been renamed in
// between.
TEST(OutlookMailboxFiles, MaildirEntryIdSurvivesAFlagChange) {
  TempDir dir;
  ASSERT_TRUE(testing::generate_mailbox("maildir", 40, 8, dir.path()));
  auto inst = mailbox_files_installation(one_store(dir.path()));
  std::map<std::string, std::string> subjects;  // EntryID -> subject
  {
    ComSession session;
    // The try block is the loop's body, so an unreadable message is left out of the map and the
    // loop goes on.
    for (Item i : open_ns(inst).GetDefaultFolder(kFolderInbox).Items()) try {
        subjects[i.EntryID().to_text()] = i.Subject().to_text();
      } catch (const OutlookError&) {
      }
  }
  ASSERT_FALSE(subjects.empty());
  int moved = 0;
  for (auto& e : fs::directory_iterator(dir.path() / "new")) {  // read, as a mail program marks it
    // A mail program marks a message as read by moving it from new/ to cur/ and adding ":2,S". The
    // id therefore must not depend on the directory or on that suffix.
    fs::rename(e.path(), dir.path() / "cur" / (e.path().filename().string() + ":2,S"));
    ++moved;
  }
  ASSERT_GT(moved, 0);
  ComSession session;
  Namespace ns = open_ns(inst);
  for (auto& [id, subject] : subjects) EXPECT_EQ(ns.GetItemFromID(id).Subject(), Value(subject));
}

TEST(OutlookMailboxFiles, AMessageThatVanishesMidEnumerationOnlyFailsItsOwnReads) {
  TempDir dir;
  ASSERT_TRUE(testing::generate_mailbox("maildir", 60, 12, dir.path()));
  auto inst = mailbox_files_installation(one_store(dir.path()));
  ComSession session;
  // The list is held across the removal below, so it still counts the file that has gone.
  Items items = open_ns(inst).GetDefaultFolder(kFolderInbox).Items();  // listed now
  long count = items.Count();
  ASSERT_GT(count, 2);
  fs::remove(*fs::directory_iterator(dir.path() / "cur"));
  int vanished = 0;
  for (long i = 1; i <= count; ++i) {
    // Fetching the item stands outside the try: it must succeed even for the missing file, and
    // only reading from it may fail.
    Item item = items.Item(i);
    try {
      item.Subject();
    } catch (const OutlookError& e) {
      // Other errors are let pass, as they come from messages that are malformed rather than
      // missing.
      if (e.hresult() == hresult::kNotFound) ++vanished;
    }
  }
  EXPECT_EQ(vanished, 1);
}

// Newest first by SentOn, as "EntryID SentOn ReceivedTime" lines.
std::vector<std::string> sorted_dates(const std::shared_ptr<Installation>& inst) {
  // Each call opens its own session and lists the folder anew, so changes made to the files
  // between two calls can show up.
  ComSession session;
  Items items = open_ns(inst).GetDefaultFolder(kFolderInbox).Items();
  items.Sort("[SentOn]", true);
  std::vector<std::string> out;
  for (long i = 1; i <= items.Count(); ++i) {
    Item item = items.Item(i);
    std::string line = item.EntryID().to_text();
    try {
      // The text is put together before it is appended, so a failing read leaves only the id on
      // the line, followed by "unreadable".
      line += " " + item.SentOn().to_text() + " " + item.ReceivedTime().to_text();
    } catch (const OutlookError&) {
      line += " unreadable";
    }
    out.push_back(line);
  }
  return out;
}

// Lists the Maildir's cur/ messages in name order and gives the last an older date: it moves
// from the front of a newest-first sort to the end.
void backdate_last_message(const fs::path& maildir, std::vector<fs::path>& messages) {
  // Results go into the caller's vector because the ASSERT macros only work in a function that
  // returns void. Callers wrap the call in ASSERT_NO_FATAL_FAILURE so that a failure here stops
  // them too.
  for (auto& e : fs::directory_iterator(maildir / "cur")) messages.push_back(e.path());
  ASSERT_GE(messages.size(), 2u);
  // Directory iteration has no set order; sorting makes front and back mean the same files on
  // every run.
  std::sort(messages.begin(), messages.end());
  std::string text;
  {
    // Reads in its own scope, so the file is closed before it is opened again and truncated.
    std::ifstream in(messages.back(), std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  const auto at = text.find("\nDate: ");
  ASSERT_NE(at, std::string::npos);
  // Goes in right after the line break: "Date: X" becomes the 2001 date followed by "X-Old-Date:
  // X". The former header stays under another name, so the message still has a single Date.
  text.insert(at + 1, "Date: Mon, 1 Jan 2001 00:00:00 +0000\nX-Old-");
  std::ofstream(messages.back(), std::ios::binary | std::ios::trunc) << text;
}

// An installation without a cache gives the reference result after each change, and the cached one
// must equal it. Both read the same directory; only the second has a data directory to remember
// dates in.
TEST(OutlookMailboxFiles, RememberedDatesSortLikeFreshlyReadOnesAndFollowChangedFiles) {
  TempDir dir, data;
  ASSERT_TRUE(testing::generate_mailbox("maildir", 300, 21, dir.path()));
  MailboxFilesOptions cached;
  cached.data_directory = data.path();
  cached.parse_threads = 3;
  auto uncached_inst = mailbox_files_installation(one_store(dir.path()), {});
  auto cached_inst = mailbox_files_installation(one_store(dir.path()), cached);
  auto cache_files = [&] {
    std::vector<fs::path> files;
    for (auto& e : fs::directory_iterator(data.path())) files.push_back(e.path());
    return files;
  };

  const auto fresh = sorted_dates(uncached_inst);
  ASSERT_GT(fresh.size(), 64u);
  EXPECT_EQ(sorted_dates(cached_inst), fresh);  // first run: read and remembered
  // The first sorted run has written exactly one file to the data directory. The test overwrites
  // that file further down.
  ASSERT_EQ(cache_files().size(), 1u);
  EXPECT_EQ(sorted_dates(cached_inst), fresh);  // second run: from the cache

  // A message rewritten with an older date (it moves from the front to the end) and a deleted
  // one are not taken from the cache.
  std::vector<fs::path> messages;
  ASSERT_NO_FATAL_FAILURE(backdate_last_message(dir.path(), messages));
  // The first message by name, so not the one just backdated, which is the last.
  fs::remove(messages.front());
  const auto changed = sorted_dates(uncached_inst);
  // Makes sure the edit reached the end of the list; otherwise a stale cache could pass the next
  // checks.
  ASSERT_NE(changed.back(), fresh.back());
  // Called twice on purpose: the first call finds the cache out of date, the second runs on what
  // the first one stored.
  EXPECT_EQ(sorted_dates(cached_inst), changed);
  EXPECT_EQ(sorted_dates(cached_inst), changed);

  // A damaged cache is not trusted, and is replaced.
  std::ofstream(cache_files().front(), std::ios::trunc)
      << "kivrel-mail-dates 1\t\n/x\tnot a number\n";
  // The first call meets the damaged file, the second the one written in its place.
  EXPECT_EQ(sorted_dates(cached_inst), changed);
  EXPECT_EQ(sorted_dates(cached_inst), changed);
}

// A directory whose names are as they were is not looked into file by file: its remembered
// dates serve as they stand (Maildir files are only ever renamed). A rename there, or a new
// file, sends the whole directory through the file-by-file check again.
TEST(OutlookMailboxFiles, AnUnchangedDirectoryServesItsRememberedDates) {
  TempDir dir, data;
  ASSERT_TRUE(testing::generate_mailbox("maildir", 300, 23, dir.path()));
  MailboxFilesOptions cached;
  cached.data_directory = data.path();
  cached.parse_threads = 3;
  auto uncached_inst = mailbox_files_installation(one_store(dir.path()), {});
  auto cached_inst = mailbox_files_installation(one_store(dir.path()), cached);
  // Directory times of the last moments vouch for nothing (a change in the same clock tick
  // would not show): these must have settled before they are remembered.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  // The uncached order before any change, against which the remembered one is compared below.
  const auto fresh = sorted_dates(uncached_inst);
  ASSERT_GT(fresh.size(), 64u);
  EXPECT_EQ(sorted_dates(cached_inst), fresh);

  std::vector<fs::path> messages;
  ASSERT_NO_FATAL_FAILURE(backdate_last_message(dir.path(), messages));
  const auto changed = sorted_dates(uncached_inst);
  // The backdated message must alter the uncached result, or the comparison below would prove
  // nothing.
  ASSERT_NE(changed, fresh);
  // No name changed: the file is not looked at before the sort, which keeps the remembered
  // order (the item itself, once read, shows its new date).
  const auto order = [](const std::vector<std::string>& lines) {
    // Keeps only the id, the part before the first space. Whole lines cannot be compared here,
    // because reading an item shows its new date even where the order comes from remembered ones.
    std::vector<std::string> ids;
    for (const auto& l : lines) ids.push_back(l.substr(0, l.find(' ')));
    return ids;
  };
  // Without a difference between the two orders, the next line would hold whether or not the cache
  // was used.
  ASSERT_NE(order(changed), order(fresh));
  EXPECT_EQ(order(sorted_dates(cached_inst)), order(fresh));

  // A flag change renames another file: the directory is checked file by file again.
  const std::string name = messages.front().string();
  // Replaces what follows the first colon: "name:2,S" becomes "name:2,RS". The entry id does not
  // change with the flags, so the earlier result still serves as the reference.
  fs::rename(messages.front(), name.substr(0, name.find(':')) + ":2,RS");
  EXPECT_EQ(sorted_dates(uncached_inst), changed);
  EXPECT_EQ(sorted_dates(cached_inst), changed);

  // So does a new message.
  std::ofstream(dir.path() / "new" / "1999999999.M1P1.test")
      << "Subject: New\nDate: Tue, 1 Jan 2030 00:00:00 +0000\n\nNew\n";
  const auto with_new = sorted_dates(uncached_inst);
  // The new message must be listed before the cached result is compared, so that both sides are
  // known to include it.
  ASSERT_EQ(with_new.size(), changed.size() + 1);
  EXPECT_EQ(sorted_dates(cached_inst), with_new);
}

TEST(OutlookMailboxFiles, PstFolderTreeAndItemClasses) {
  fs::path pst = corpus("folders-and-contacts.pst");
  if (!fs::exists(pst)) GTEST_SKIP() << "../shared/corpora is absent";
  auto inst = mailbox_files_installation(one_store(pst));
  auto tree = get_folder_tree(*inst, std::nullopt);
  ASSERT_EQ(tree.status, "ok") << tree.message;
  std::vector<std::string> shown;
  for (auto& n : tree.folders) shown.push_back(n.path);
  EXPECT_EQ(shown, (std::vector<std::string>{"Inbox",
                                             "Sent Items"}));  // Calendar, Junk E-mail, ... hidden

  ComSession session;
  Namespace ns = open_ns(inst);
  Store store = ns.DefaultStore();
  EXPECT_EQ(store.DisplayName(), "Personal Folders");
  EXPECT_EQ(store.FilePath(), pst.string());
  // Lookup by path ignores case and also reaches folders that the tree hides.
  Folder contacts = find_folder_by_path(store.GetRootFolder(), "contacts");
  ASSERT_TRUE(contacts);
  std::multiset<std::string> classes;
  for (Item i : contacts.Items()) classes.insert(i.Class().to_text());
  // 40 and 69 are Outlook's class numbers for a contact and a distribution list, so the folder
  // holds one of each.
  EXPECT_EQ(classes, (std::multiset<std::string>{"40", "69"}));
  Item appointment = find_folder_by_path(store.GetRootFolder(), "Calendar").Items().Item(1);
  EXPECT_EQ(appointment.Class(), Value(item_class::kAppointment));
  EXPECT_EQ(appointment.Subject(), Value("Test appointment"));
  // 48 hex digits are 24 bytes: 4 of flags, 16 of record key and 4 of node id.
  EXPECT_EQ(appointment.EntryID().to_text().size(),
            48u);  // the Outlook form: flags, record key, node id
}

// A line starting with "From " only separates messages when a sender and a date follow. "From the
// start" is therefore body text, while "From b@x" begins a new message even without an empty line
// before it.
TEST(OutlookMailboxFiles, MboxSeparatorsWithAndWithoutEmptyLines) {
  TempDir dir;
  fs::path file = dir.path() / "Sent";
  std::ofstream(file, std::ios::binary)
      << "From a@x Mon Jan  1 10:00:00 2024\nSubject: one\n\nbody\n"
         "From the start, this line is body text.\n"
         ">From quoted\n"
         ">>From two\n"
         ">>>From three\n"
         "From b@x Tue Jan  2 10:00:00 2024\nSubject: two\n\nsecond\n\n"
         "From c@x Wed Jan  3 10:00:00 2024\nSubject: three\n\nthird\n";
  auto inst = mailbox_files_installation(one_store(file));
  ComSession session;
  Folder root = open_ns(inst).Stores().Item(1).GetRootFolder();
  // A single mbox file gives a root with exactly one folder.
  ASSERT_EQ(root.Folders().Count(), 1);
  Folder sent = root.Folders().Item(1);
  EXPECT_EQ(sent.Name(), "Sent");  // a lone mbox named like a Sent folder keeps its name
  Items items = sent.Items();
  ASSERT_EQ(items.Count(), 3);
  EXPECT_EQ(items.Item(1).Body(),
            Value("body\nFrom the start, this line is body text.\nFrom quoted\n"
                  ">From two\n>>From three\n"));  // mboxrd: each quoted line loses one '>'

  // The empty line before the next separator belongs to the mbox format, not to the message, so
  // "second\n\n" is read as "second\n".
  EXPECT_EQ(items.Item(2).Body(), Value("second\n"));
  EXPECT_EQ(items.Item(3).Subject(), Value("three"));
  // The message has no date header, so the time comes from its separator line: 3 January 2024,
  // 10:00 UTC, is 1704276000.
  EXPECT_EQ(items.Item(3).ReceivedTime(),
            Value(DateTime::from_unix(1704276000)));  // the envelope's date
}

// Cuts a real PST at half its size, at an eighth and at 600 bytes, so that reading breaks off at
// different depths. Opening the store must work each time; failures may come only from there on.
TEST(OutlookMailboxFiles, DamagedPstFailsAsAnOutlookError) {
  fs::path pst = corpus("folders-and-contacts.pst");
  if (!fs::exists(pst)) GTEST_SKIP() << "../shared/corpora is absent";
  TempDir dir;
  std::ifstream in(pst, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  for (std::size_t keep : {bytes.size() / 2, bytes.size() / 8, std::size_t{600}}) {
    fs::path cut = dir.path() / ("cut" + std::to_string(keep) + ".pst");
    std::ofstream(cut, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(keep));
    auto inst = mailbox_files_installation(one_store(cut));
    ComSession session;
    Namespace ns = open_ns(inst);
    Store store = ns.Stores().Item(1);
    EXPECT_EQ(store.DisplayName(),
              cut.filename().string());  // the file's name when it cannot be read
    try {
      // May succeed or throw, depending on where the cut falls. If it throws, the error must carry
      // the one code checked below.
      read_all(store.GetRootFolder());  // reads what it can
    } catch (const OutlookError& e) {
      EXPECT_NE(std::string(e.what()).find("(-2147221221, "), std::string::npos) << e.what();
    }
    auto tree = get_folder_tree(*inst, std::nullopt);
    // Either a tree was read or the failure was reported as a mailbox root that cannot be reached.
    // rfind with position 0 tests whether the message starts with that text.
    EXPECT_TRUE(tree.status == "ok" ||
                tree.message.rfind("Could not access mailbox root: ", 0) == 0)
        << tree.message;
  }
}

// Real broken messages are linked into a Maildir under numbered names, so the corpus is read in
// place and n holds their number.
TEST(OutlookMailboxFiles, BrokenMessagesDegradeWithoutACrash) {
  fs::path broken = corpus("broken-messages");
  if (!fs::exists(broken)) GTEST_SKIP() << "../shared/corpora is absent";
  TempDir dir;
  fs::create_directories(dir.path() / "cur");
  fs::create_directories(dir.path() / "new");
  int n = 0;
  for (auto& e : fs::recursive_directory_iterator(broken))
    if (e.is_regular_file())
      fs::create_symlink(e.path(), dir.path() / "cur" / ("m" + std::to_string(++n) + ":2,S"));
  // Opening and closing the stream creates a file of zero bytes.
  std::ofstream(dir.path() / "new" / "empty");  // no header at all
  auto inst = mailbox_files_installation(one_store(dir.path()));
  ComSession session;
  Items items = open_ns(inst).GetDefaultFolder(kFolderInbox).Items();
  items.Sort("[ReceivedTime]", true);
  // A message that cannot be read still counts in the list; the one added to n is the empty file.
  // The sort before it must also cope with that file's missing date.
  ASSERT_EQ(items.Count(), n + 1);
  int readable = 0, unreadable = 0;
  for (Item i : items) {
    try {
      // Reads every field that describe knows, so a message counts as readable only if none of
      // them throws.
      describe(i);
      ++readable;
    } catch (const OutlookError& e) {
      EXPECT_EQ(e.hresult(), hresult::kCorruptData);
      ++unreadable;
    }
  }
  EXPECT_EQ(unreadable, 1);  // the empty file; the broken-but-real messages still read
  EXPECT_EQ(readable, n);
}

// The same arguments give the same mail in both formats, and the same store name removes another
// difference. What remains to differ is how each format is read.
TEST(OutlookMailboxFiles, MboxAndMaildirOfTheSameMailAgree) {
  TempDir maildir, mbox;
  ASSERT_TRUE(testing::generate_mailbox("maildir", 600, 3, maildir.path()));
  ASSERT_TRUE(testing::generate_mailbox("mbox", 600, 3, mbox.path()));
  auto a = mailbox_files_installation(one_store(maildir.path(), "me"));
  auto b = mailbox_files_installation(one_store(mbox.path(), "me"));
  ComSession session;
  auto from_maildir = read_all(open_ns(a).Stores().Item(1).GetRootFolder());
  auto from_mbox = read_all(open_ns(b).Stores().Item(1).GetRootFolder());
  std::vector<std::string> folders;
  for (auto& [path, items] : from_maildir) folders.push_back(path);
  EXPECT_EQ(folders.size(), 20u);
  EXPECT_TRUE(from_maildir.count("Projekte/Entwürfe")) << "modified UTF-7 folder names decode";
  EXPECT_TRUE(from_maildir.count("[Gmail]/Sent Mail"));
  long total = 0;
  for (auto& [path, items] : from_maildir) {
    total += static_cast<long>(items.size());
    // Compares folder by folder to name the one that differs. A path the mbox store lacks is
    // created empty by the subscript and so fails here unless the Maildir folder is empty too.
    EXPECT_EQ(items, from_mbox[path]) << path;
  }
  EXPECT_EQ(total, 600);
  // Also catches a folder that only the mbox store has, which the loop over the Maildir's folders
  // cannot see.
  EXPECT_EQ(from_maildir, from_mbox);
}

TEST(OutlookMailboxFiles, GeneratedMailKeepsEncodedNamesThreadingAndAttachments) {
  TempDir dir;
  ASSERT_TRUE(testing::generate_mailbox("maildir", 400, 9, dir.path()));
  auto inst = mailbox_files_installation(one_store(dir.path()));
  ComSession session;
  Folder root = open_ns(inst).Stores().Item(1).GetRootFolder();
  long with_index = 0, with_reply = 0, split_names = 0, attachments = 0, items = 0;
  for (Folder top : root.Folders())
    for (auto& [f, path] : _collect_folders_recursive(top, "")) {
      for (Item i : f.Items()) {
        // Counted before anything is read, so messages that throw further down are still part of
        // the 400.
        ++items;
        try {
          auto slots = i.PropertyAccessor().GetProperties({kPropConversationIndex, kPropInReplyTo});
          if (slots[0].bytes()) {
            // A conversation index starts with a header block of 22 bytes, and replies add to it,
            // so a shorter value would be incomplete.
            EXPECT_GE(slots[0].bytes()->size(), 22u);
            ++with_index;
          }
          if (slots[1].text()) ++with_reply;
          for (Recipient r : i.Recipients()) {
            std::string name = r.Name().to_text();
            // "=?" opens an encoded word in a mail header; finding it in a name would mean that
            // the name was not decoded.
            EXPECT_EQ(name.find("=?"), std::string::npos) << name;
            if (name == "Renée Åström" || name == "Jürgen Weiß") ++split_names;
          }
          for (Attachment a : i.Attachments()) {
            Value size = a.Size();
            // Fatal, because the pointer is used on the next line.
            ASSERT_NE(size.integer(), nullptr);
            EXPECT_GT(*size.integer(), 0);
            ++attachments;
          }
        } catch (const OutlookError&) {
        }
      }
    }
  EXPECT_EQ(items, 400);
  EXPECT_GT(with_index, 0);
  EXPECT_GT(with_reply, 0);
  EXPECT_GT(attachments, 0);
}

TEST(OutlookMailboxFiles, ReadingLeavesSourcesUntouched) {
  TempDir maildir, mbox;
  ASSERT_TRUE(testing::generate_mailbox("maildir", 300, 4, maildir.path()));
  ASSERT_TRUE(testing::generate_mailbox("mbox", 300, 4, mbox.path()));
  std::vector<fs::path> sources = {maildir.path(), mbox.path()};
  for (const char* c : {"mailing-list-maildir", "folders-and-contacts.pst"})
    if (fs::exists(corpus(c))) sources.push_back(corpus(c));
  for (auto& src : sources) {
    bool dir = fs::is_directory(src);
    // For a single file the parent directory is recorded, so a lock or index file left beside the
    // source would show up as well.
    auto before = dir ? testing::snapshot_tree(src) : testing::snapshot_tree(src.parent_path());
    auto inst = mailbox_files_installation(one_store(src));
    {
      // The session ends with this block, so anything written while closing falls before the
      // second snapshot.
      ComSession session;
      Namespace ns = open_ns(inst);
      read_all(ns.Stores().Item(1).GetRootFolder());
    }
    auto after = dir ? testing::snapshot_tree(src) : testing::snapshot_tree(src.parent_path());
    EXPECT_EQ(before, after) << src;
  }
}

TEST(OutlookMailboxFiles, DisplayOpensTheMessageWithTheConfiguredHandler) {
  TempDir mbox, out;
  ASSERT_TRUE(testing::generate_mailbox("mbox", 30, 2, mbox.path()));
  fs::path seen = out.path() / "seen.eml";
  MailboxFilesOptions options;
  // The file to open is added as the last argument. With sh -c the first argument after the script
  // becomes $0, hence the copy from "$0".
  options.open_command = {"/bin/sh", "-c", "cp \"$0\" '" + seen.string() + "'"};
  auto inst = mailbox_files_installation(one_store(mbox.path()), options);
  ComSession session;
  Namespace ns = open_ns(inst);
  Items items = ns.GetDefaultFolder(kFolderInbox).Items();
  ASSERT_GT(items.Count(), 0);
  // Fetched anew by its id, so the display is also checked for an item that did not come from a
  // folder listing.
  Item item = ns.GetItemFromID(items.Item(1).EntryID().to_text());
  item.Display();
  // The handler runs as a separate process, so its result is waited for: up to 100 times 20 ms, or
  // 2 seconds.
  for (int i = 0; i < 100 && !fs::exists(seen); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::ifstream in(seen);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("Message-ID:"), std::string::npos);

  // An mbox message has no file of its own: the viewer gets a private copy, removed after.
  const fs::path where = out.path() / "where.txt";
  // Writes the mode and path of the file and of its directory, then the shell's process id. exec
  // turns the shell into sleep under the same id, so the test can end the viewer by that number
  // later.
  options.open_command = {"/bin/sh", "-c",
                          "stat -c '%a %n' \"$1\" \"$(dirname \"$1\")\" > '" + where.string() +
                              "'; echo $$ > '" + where.string() + ".pid'; exec sleep \"$0\""};
  const auto show = [&](const char* viewer_seconds) {
    auto opts = options;
    opts.open_command.push_back(viewer_seconds);  // $0; the file is $1
    // Removes the report of an earlier call, or the wait below would end at once on old data.
    fs::remove(where);
    Namespace n = open_ns(mailbox_files_installation(one_store(mbox.path()), opts));
    n.GetDefaultFolder(kFolderInbox).Items().Item(1).Display();
    for (int i = 0; i < 250 && !fs::exists(where); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream lines(where);
    std::string file_mode, file, dir_mode, dir;
    lines >> file_mode >> file >> dir_mode >> dir;
    // 600 and 700 leave the copy and its directory open to their owner only, since they hold
    // private mail.
    EXPECT_EQ(file_mode, "600");
    EXPECT_EQ(dir_mode, "700");
    EXPECT_EQ(fs::path(dir).filename(), "kivrel-open-" + std::to_string(::geteuid()));
    return fs::path(file);
  };
  const fs::path shown = show("0");
  // This viewer ends at once, but its copy is removed in the background, so up to 15 seconds are
  // allowed.
  for (int i = 0; i < 150 && fs::exists(shown); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(shown)) << "left behind after the viewer ended";
  // A viewer still open at shutdown: its copy goes then.
  const fs::path still_open = show("30");
  EXPECT_TRUE(fs::exists(still_open));
  files::remove_opened_copies();
  EXPECT_FALSE(fs::exists(still_open));
  std::ifstream pid_file(where.string() + ".pid");
  pid_t viewer = 0;
  // Ends the sleep so that it does not outlive the test. The id must be above zero, because kill
  // treats zero and negative numbers as whole groups of processes.
  if (pid_file >> viewer && viewer > 0) ::kill(viewer, SIGTERM);

  // A handler that starts but soon exits with an error must also reach the caller of Display as an
  // OutlookError.
  options.open_command = {"/bin/sh", "-c", "exit 3"};
  auto failing = mailbox_files_installation(one_store(mbox.path()), options);
  Namespace ns2 = open_ns(failing);
  EXPECT_THROW(ns2.GetDefaultFolder(kFolderInbox).Items().Item(1).Display(), OutlookError);
  // Here the program cannot be started at all, which must fail in the same way.
  options.open_command = {"/no/such/opener"};
  auto missing = mailbox_files_installation(one_store(mbox.path()), options);
  EXPECT_THROW(open_ns(missing).GetDefaultFolder(kFolderInbox).Items().Item(1).Display(),
               OutlookError);
}

}  // namespace
}  // namespace kivrel::outlook
