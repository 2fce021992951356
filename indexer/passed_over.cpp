/*
 * Words the count of passed-over items for the user. Each Outlook class with a known name gets its
 * own part, the remaining classes are summed into one, and unreadable items come last. The leading
 * total is the sum of the same counts, so it agrees with the parts in the brackets.
 */
#include "indexer/passed_over.h"

#include "foundation/text_format.h"
#include "outlook/outlook.h"

namespace kivrel::indexer {

namespace {

struct ClassName {
  int item_class;
  const char* one;
  const char* many;
};

namespace ic = outlook::item_class;
constexpr ClassName kClassNames[] = {
    {ic::kAppointment, "appointment", "appointments"},
    {ic::kContact, "contact", "contacts"},
    {ic::kJournal, "journal entry", "journal entries"},
    {ic::kNote, "note", "notes"},
    {ic::kPost, "post", "posts"},
    {ic::kReport, "report", "reports"},
    {ic::kTask, "task", "tasks"},
    {ic::kMeetingRequest, "meeting request", "meeting requests"},
    {ic::kDistributionList, "distribution list", "distribution lists"},
};

// Only exactly 1 takes the singular form.
std::string counted(std::int64_t n, const char* one, const char* many) {
  return with_thousands(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::int64_t PassedOver::total() const {
  // Starts from the unreadable items, which have no class and so are not in by_class.
  std::int64_t n = unreadable;
  for (const auto& [k, count] : by_class) n += count;
  return n;
}

std::string passed_over_text(const PassedOver& p) {
  std::string parts;
  auto add = [&parts](const std::string& part) { parts += (parts.empty() ? "" : ", ") + part; };
  std::int64_t other = 0;
  for (const auto& [k, count] : p.by_class) {
    const ClassName* name = nullptr;
    for (const ClassName& c : kClassNames)
      if (c.item_class == k) name = &c;
    if (name) {
      add(counted(count, name->one, name->many));
    } else {
      // Classes missing from the table are added up first, so two of them with 1 and 2 items read
      // as "3 items of other kinds".
      other += count;
    }
  }
  if (other) add(counted(other, "item of another kind", "items of other kinds"));
  if (p.unreadable) add(counted(p.unreadable, "unreadable item", "unreadable items"));
  return counted(p.total(), "item", "items") + " (" + parts + ")";
}

}  // namespace kivrel::indexer
