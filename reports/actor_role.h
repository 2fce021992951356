#pragma once

#include <string_view>

namespace kivrel {

// The role of an address by its share of the messages: sent at least a quarter of them:
// "primary"; at least a tenth: "mixed"; otherwise by where it was addressed: never in To or Cc,
// or in To at least as often as in Cc: "primary", else "observer". `messages` is the number of
// messages the counts are taken over (0 gives a share of 0). The thread reports also make the
// sender of a thread's first message primary before asking this.
std::string_view actor_role(long long sent_count, long long to_count, long long cc_count,
                            long long messages);

}  // namespace kivrel
