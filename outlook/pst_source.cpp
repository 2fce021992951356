#include "outlook/source_common.h"

namespace kivrel::outlook::files {

std::shared_ptr<StoreSource> open_pst_source(const std::string& path, const std::string&,
                                             const SourceOptions&) {
  throw OutlookError(hresult::kFail, "PST files are not readable yet: " + path);
}

}  // namespace kivrel::outlook::files
