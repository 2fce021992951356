/*
 * Picks the Outlook store that a run reads. When no mailbox name is configured, select_store first
 * has the user choose one from a numbered list; it then matches the name against the stores and
 * falls back to the default store when the prompt, the listing or the match yields nothing. The
 * two functions share mailbox_name, an in-out string: empty starts the prompt, and what the prompt
 * writes there feeds the match. Errors while listing stores are caught, but one from
 * DefaultStore() reaches the caller.
 */
#include "indexer/store_resolution.h"

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <vector>

#include "foundation/console.h"
#include "foundation/unicode_text.h"
#include "outlook/text_util.h"

namespace kivrel::indexer {

namespace {

// Refuses empty text, signs and inner spaces, so that inputs like "+3" or "3x", which std::stoul
// would accept, count as wrong answers.
bool is_all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Nothing when there is no line to read: a run started from the interface has no console.
std::optional<std::string> read_answer(std::istream& in) {
  console::prompt("Selection [1]: ");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  return unicode::lower(unicode::trim_ascii(line));
}

}  // namespace

void choose_mailbox_interactively(const outlook::Namespace& ns, std::string& mailbox_name,
                                  std::istream& in) {
  std::vector<std::string> names;
  try {
    const outlook::Stores stores = ns.Stores();
    const long count = stores.Count();
    // The collection counts from 1. Stores with a blank name are skipped, so a number in the
    // printed list can differ from the store's index.
    for (long i = 1; i <= count; ++i) {
      std::string name(unicode::trim_ascii(stores.Item(i).DisplayName()));
      if (!name.empty()) names.push_back(std::move(name));
    }
  } catch (const std::exception& e) {
    console::print(std::string("[ERROR] Could not enumerate Outlook stores: ") + e.what());
    return;
  }
  if (names.empty()) {
    console::print("[WARN] No Outlook stores found. Falling back to DefaultStore.");
    return;
  }
  console::print();
  console::print("Selvarin has found the following mailboxes / stores in Outlook:");
  for (std::size_t i = 0; i < names.size(); ++i) {
    console::print("  [" + std::to_string(i + 1) + "] " + names[i]);
  }
  console::print();
  console::print("Enter the number of the mailbox you want Selvarin to analyse.");
  console::print("Press Enter to accept the first mailbox, or 'q' to cancel.");
  std::size_t chosen = 0;
  while (chosen == 0) {
    const std::optional<std::string> read = read_answer(in);
    if (!read) {
      console::print();
      console::print("[INFO] No console to ask on; using the default store for this run.");
      return;
    }
    const std::string& answer = *read;
    if (answer.empty()) {
      chosen = 1;
    } else if (answer == "q" || answer == "quit" || answer == "exit") {
      console::print(
          "[INFO] No mailbox selected interactively; falling back to DefaultStore for this run.");
      return;
    } else if (is_all_digits(answer) && answer.size() <= 9 && std::stoul(answer) >= 1 &&
               std::stoul(answer) <= names.size()) {
      // The nine-digit limit keeps std::stoul from throwing: 999999999 still fits a 32-bit
      // unsigned long. "0" fails the lower bound and the question is asked again.
      chosen = std::stoul(answer);
    } else {
      console::print("Please enter a number between 1 and " + std::to_string(names.size()) +
                     ", or 'q' to cancel.");
    }
  }
  // Lower case is required here because select_store lowers the store names but compares
  // mailbox_name as it stands.
  mailbox_name = unicode::lower(unicode::trim_ascii(names[chosen - 1]));
  console::print("[INFO] Mailbox selected: " + mailbox_name);
  console::print();
}

outlook::Store select_store(const outlook::Namespace& ns, std::string& mailbox_name,
                            std::istream& in) {
  if (mailbox_name.empty()) choose_mailbox_interactively(ns, mailbox_name, in);

  std::vector<outlook::Store> stores;
  try {
    const outlook::Stores all = ns.Stores();
    const long count = all.Count();
    for (long i = 1; i <= count; ++i) stores.push_back(all.Item(i));
  } catch (const std::exception&) {
    // A listing that broke off midway is dropped whole, so the default store is taken rather than
    // a match from a partial list.
    stores.clear();
  }

  if (!mailbox_name.empty() && !stores.empty()) {
    console::print("[INFO] Looking for mailbox matching: '" + mailbox_name + "'");
    for (const outlook::Store& store : stores) {
      std::string name;
      try {
        name = unicode::trim_ascii(store.DisplayName());
      } catch (const std::exception&) {
        continue;
      }
      // An empty name is contained in every string and would match at once.
      if (name.empty()) continue;
      const std::string lower = unicode::lower(name);
      // Either name may contain the other: "ann" finds "Ann Archive", and "ann archive" finds a
      // store called "Ann". The first hit in store order wins.
      if (lower.find(mailbox_name) != std::string::npos ||
          mailbox_name.find(lower) != std::string::npos) {
        console::print("[INFO] Selected mailbox/store: " + name);
        return store;
      }
    }
    console::print("[WARN] No store matched mailbox_display_name. Falling back to DefaultStore.");
  }

  const outlook::Store store = ns.DefaultStore();
  // The display name serves the message alone, so failing to read it must not lose the store.
  try {
    console::print("[INFO] Using Outlook DefaultStore: " + store.DisplayName());
  } catch (const std::exception&) {
    console::print("[INFO] Using Outlook DefaultStore.");
  }
  return store;
}

}  // namespace kivrel::indexer
