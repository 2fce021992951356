#include "storage/boxed.h"

#include <gtest/gtest.h>

#include "storage/event_record.h"

namespace kivrel {
namespace {

// Events are compared, copied and filled as values: a boxed record must behave as the optional
// it stands for, never as a shared pointer.
TEST(Boxed, BehavesAsAnOptionalValue) {
  EventRecord a;
  EXPECT_FALSE(a.quoted_header);
  EXPECT_THROW((void)a.quoted_header.value(), std::bad_optional_access);
  a.quoted_header.emplace().to = {{"Bob", "bob@example.com"}};
  EventRecord b = a;
  ASSERT_TRUE(b.quoted_header);
  EXPECT_EQ(a, b);
  b.quoted_header->subject = "Re: figures";
  EXPECT_FALSE(a.quoted_header->subject) << "a copy is deep";
  EXPECT_NE(a, b);
  a = b;
  EXPECT_EQ(a, b);
  b.quoted_header = std::optional<QuotedHeaderRecord>();
  EXPECT_FALSE(b.quoted_header);
  EXPECT_NE(a, b);
  b.quoted_header = *a.quoted_header;
  EXPECT_EQ(a, b);
  a.quoted_header = std::nullopt;
  b.quoted_header.reset();
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace kivrel
