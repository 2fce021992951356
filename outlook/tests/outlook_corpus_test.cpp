/*
 * Prints a mail corpus through the Outlook-style object model, for reading by eye: it opens a
 * session on one mailbox, then recurses from the root folder, listing each folder's messages. It
 * makes no assertions on the content.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iostream>

#include "outlook/installation.h"
#include "outlook/outlook.h"
#include "outlook_test_support.h"

namespace kivrel::outlook {
namespace {

namespace fs = std::filesystem;

using testing::corpus;

TEST(OutlookCorpus, DumpMaildir) {
  if (!fs::exists(corpus("mailing-list-maildir"))) GTEST_SKIP() << "shared corpora absent";
  // DUMP selects another corpus by the name given to corpus().
  const char* which = getenv("DUMP");
  auto inst = mailbox_files_installation(
      Profile{{{corpus(which ? which : "mailing-list-maildir"), ""}}, ""});
  ComSession s;
  auto ns = inst->create_application().GetNamespace("MAPI");
  std::function<void(Folder, int)> dump = [&](Folder f, int depth) {
    Items items = f.Items();
    // Sorts newest first; both loops below walk this same sorted collection.
    items.Sort("[SentOn]", true);
    std::cout << std::string(depth * 2, ' ') << f.Name() << " (" << items.Count() << ")\n";
    // The try sits inside the loop, so an OutlookError costs one item's line and the listing goes
    // on.
    for (Item i : items) try {
        std::cout << "   class " << i.Class().to_text() << " " << i.Subject().to_text() << "\n";
      } catch (const OutlookError& e) {
        std::cout << e.what() << "\n";
      }
    for (Item i : items) try {
        std::cout << std::string(depth * 2 + 2, ' ') << i.SentOn().to_text() << " | "
                  << i.Subject().to_text() << " | " << i.SenderName().to_text() << " <"
                  << i.SenderEmailAddress().to_text() << "> | rcpt " << i.Recipients().Count()
                  << " att " << i.Attachments().Count() << " body " << i.Body().to_text().size()
                  << "\n";
      } catch (const OutlookError& e) {
        std::cout << "  ERR " << e.what() << "\n";
      }
    for (Folder c : f.Folders()) dump(c, depth + 1);
  };
  // Outlook collections count from 1, so this is the profile's first store.
  dump(ns.Stores().Item(1).GetRootFolder(), 0);
}

}  // namespace
}  // namespace kivrel::outlook
