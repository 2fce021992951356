/*
 * Picks a role by testing the share of messages sent first and the balance of To and Cc last.
 */
#include "reports/actor_role.h"

namespace kivrel {

std::string_view actor_role(long long sent_count, long long to_count, long long cc_count,
                            long long messages) {
  const double sent_share =
      messages > 0 ? static_cast<double>(sent_count) / static_cast<double>(messages) : 0.0;
  if (sent_share >= 0.25) return "primary";
  if (sent_share >= 0.10) return "mixed";
  const long long appearances = to_count + cc_count;
  // Must precede the division: 0/0 would fail the comparison and give "observer".
  if (appearances == 0) return "primary";
  if (static_cast<double>(to_count) / static_cast<double>(appearances) >= 0.5) return "primary";
  return "observer";
}

}  // namespace kivrel
