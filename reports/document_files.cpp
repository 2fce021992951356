/*
 * Decides from the name alone whether a file is a document, by looking up its lower-cased
 * extension in a fixed list.
 */
#include "reports/document_files.h"

#include <algorithm>

#include "foundation/unicode_text.h"

namespace kivrel {

std::string_view file_extension(std::string_view filename) {
  const std::size_t sep = filename.find_last_of("/\\");
  const std::size_t start = sep == std::string_view::npos ? 0 : sep + 1;
  const std::size_t dot = filename.rfind('.');
  if (dot == std::string_view::npos || dot < start) return {};
  // Leading dots of the final component never begin an extension.
  const std::size_t first_other = filename.find_first_not_of('.', start);
  // In "..x" the first other character is at 2, past the last dot at 1: no extension. In ".tar.gz"
  // it is at 1, before the dot at 4: ".gz".
  if (first_other == std::string_view::npos || first_other > dot) return {};
  return filename.substr(dot);
}

bool _is_document_file(std::string_view filename) {
  if (filename.empty()) return false;
  const std::string lowered = unicode::lower(filename);
  const std::string_view ext = file_extension(lowered);
  if (ext.empty()) return false;
  return std::find(_DOCUMENT_EXTENSIONS.begin(), _DOCUMENT_EXTENSIONS.end(), ext) !=
         _DOCUMENT_EXTENSIONS.end();
}

}  // namespace kivrel
