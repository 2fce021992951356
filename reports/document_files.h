#pragma once

#include <array>
#include <string_view>

namespace kivrel {

// Extensions (lower case, dot included) of attachments the reports treat as documents. The
// browser pages use the same list.
inline constexpr std::array<std::string_view, 26> _DOCUMENT_EXTENSIONS = {
    ".7z",  ".gz",  ".md",   ".csv",  ".doc",  ".eml",  ".key",   ".msg",    ".odp",
    ".ods", ".odt", ".pdf",  ".ppt",  ".rar",  ".rtf",  ".tar",   ".txt",    ".xls",
    ".xml", ".zip", ".docx", ".json", ".pptx", ".xlsx", ".pages", ".numbers"};

// The extension of a file name: from the last dot of its final component, dot included; a dot
// that starts the final component (".pdf", "..x") never begins one. Empty when there is none.
std::string_view file_extension(std::string_view filename);

// True when the name's last extension, lower-cased, is one of _DOCUMENT_EXTENSIONS.
bool _is_document_file(std::string_view filename);

}  // namespace kivrel
