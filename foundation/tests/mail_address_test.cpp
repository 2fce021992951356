// Exchange and Notes gateway forms read back to the address they wrap.

#include "foundation/mail_address.h"

#include <gtest/gtest.h>

namespace kivrel::mail_address {
namespace {

TEST(MailAddress, ImceaFormsResolveToWhatTheyWrap) {
  struct Case {
    const char* stored;
    const char* resolved;
  };
  // Forms as a real Exchange 2000 mailbox holds them.
  const Case cases[] = {
      {"IMCEANOTES-tsschuler+40pplweb+2Ecom+40ENRON@ENRON.com", "tsschuler@pplweb.com"},
      {"IMCEANOTES-+22Jim+20Lokay+22+20+3CLokay+40bigfoot+2Ecom+3E+40ENRON@ENRON.com",
       "lokay@bigfoot.com"},
      {"jennifersmith@kaseco.comIMCEANOTES-jennifersmith+40kaseco+2Ecom+20+28Jennifer+20Smith+29+"
       "40ENRON@ENRON.com",
       "jennifersmith@kaseco.com"},
      // A Notes name wraps no internet address: its unescaped text, "_" read as "/".
      {"IMCEANOTES-Enron+20Announcements_Corp_Enron+40ENRON@ENRON.com",
       "enron announcements/corp/enron@enron"},
      {"IMCEAEX-_O=ENRON_OU=NA_CN=RECIPIENTS_CN=MLOKAY@ENRON.com",
       "/o=enron/ou=na/cn=recipients/cn=mlokay"},
      {"IMCEASMTP-jo+40client+2Eorg@gateway.example", "jo@client.org"},
      // Everything else stays as it was written, lower-cased.
      {" Jo@Client.ORG ", "jo@client.org"},
      {"/O=ENRON/OU=NA/CN=RECIPIENTS/CN=Mlokay", "/o=enron/ou=na/cn=recipients/cn=mlokay"},
      {"Lokay", "lokay"},
      {"timceast-foo@bar.com", "timceast-foo@bar.com"},
      {"IMCEA-x@y", "imcea-x@y"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolved_form(c.stored), c.resolved) << c.stored;
}

TEST(MailAddress, Shapes) {
  for (const char* yes : {"me@example.com", "a@b"}) EXPECT_TRUE(looks_like_address(yes));
  for (const char* no : {"Maildir", "@x", "x@", "a b@c", "<a@b>", "a@b@c", ""})
    EXPECT_FALSE(looks_like_address(no)) << no;
  EXPECT_TRUE(is_x500("/o=Org/cn=jo"));
  EXPECT_FALSE(is_x500("jo@org"));
}

}  // namespace
}  // namespace kivrel::mail_address
