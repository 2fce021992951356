#pragma once

#include <memory>
#include <nlohmann/json.hpp>

#include "api/loading/loaded_data.h"
#include "reports/report_scope.h"

namespace kivrel::api {

// The scope of a brief over one load's thread search index: entries in THREADS order, the text
// test answered from the word index. Keeps `data` alive. Null when the load has no thread
// builder or no threads (nothing to scope).
std::unique_ptr<ScopeIndex> make_scope_index(std::shared_ptr<const LoadedData> data);

// The coverage block of a load's report headers. The earliest and latest event come from the
// load's meta cache, computed once per load.
nlohmann::ordered_json coverage_of(const LoadedData& data);

}  // namespace kivrel::api
