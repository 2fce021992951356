#pragma once

namespace kivrel {

// Shown in console headers and the first log lines, sent by the update check and reported by
// the query API and the reports.
inline constexpr const char* kProgramVersion = "1.4.4";

}  // namespace kivrel
