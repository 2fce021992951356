#pragma once

#include <string_view>

namespace kivrel::indexer {

// One whole console line on standard output, flushed at once (the diagnostic log picks it up).
void say(std::string_view line = {});

}  // namespace kivrel::indexer
