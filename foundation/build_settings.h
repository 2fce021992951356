#pragma once

namespace kivrel {

// The support contact address shown to users; a setting of the build (KIVREL_SUPPORT_EMAIL).
const char* support_contact_address();

}  // namespace kivrel
