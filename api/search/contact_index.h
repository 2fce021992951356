#pragma once

#include <memory>

#include "api/loading/loaded_data.h"
#include "reports/relationship_intelligence.h"

namespace kivrel::api {

// The contact threads of one load's thread search index: candidates come from the word index
// (an address is one word of the search text), then each candidate's addresses are compared
// exactly. Keeps `data` alive. Null when the load has no thread builder.
std::unique_ptr<ContactIndex> make_contact_index(std::shared_ptr<const LoadedData> data);

}  // namespace kivrel::api
