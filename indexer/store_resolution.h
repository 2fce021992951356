#pragma once

#include <istream>
#include <string>

#include "outlook/outlook.h"

namespace kivrel::indexer {

// Asks on standard output and `in` which store to analyse when no mailbox name is configured.
// Sets mailbox_name (trimmed, lower-cased) to the chosen display name, or leaves it empty when
// the user cancels, there is nothing to choose or `in` has no line to give (no console: the
// default store is taken, and the run says which).
void choose_mailbox_interactively(const outlook::Namespace& ns, std::string& mailbox_name,
                                  std::istream& in);

// The store the run reads: the first whose name matches mailbox_name (either contains the
// other), else the default store. Runs the interactive choice first when mailbox_name is
// empty. Throws when the default store is needed and cannot be obtained.
outlook::Store select_store(const outlook::Namespace& ns, std::string& mailbox_name,
                            std::istream& in);

}  // namespace kivrel::indexer
