/*
 * Exposes a compile-time macro through a function callers can link against.
 */
#include "foundation/build_settings.h"

namespace kivrel {

const char* support_contact_address() {
  return KIVREL_SUPPORT_EMAIL;
}

}  // namespace kivrel
