#pragma once

// Address forms as mail systems write them. Exchange and Notes gateways wrap a foreign address
// in an IMCEA form ("IMCEANOTES-jo+40client+2Ecom+40ENRON@ENRON.com", "IMCEAEX-_O=ORG_CN=JO@x"):
// the type after "IMCEA", then the wrapped address with "+XX" hex escapes and "_" for "/", then
// "@" and the gateway's domain. Reading what such a form wraps lets the reports count one
// person once, while the stored mail keeps the form it was written in.

#include <optional>
#include <string>
#include <string_view>

namespace kivrel::mail_address {

// A single address: "local@domain", no blanks, no angle brackets.
bool looks_like_address(std::string_view text);

// An Exchange distinguished name ("/o=Org/ou=Site/cn=Recipients/cn=jo"), ignoring case.
bool is_x500(std::string_view text);

// The text an IMCEA form wraps, unescaped ("IMCEAEX-_O=ORG_CN=JO@x" gives "/O=ORG/CN=JO");
// nullopt when `text` holds no IMCEA form. A form behind other text ("jo@a.comIMCEANOTES-...",
// as some gateways wrote it) counts from its "IMCEA".
std::optional<std::string> imcea_inner(std::string_view text);

// The internet address the wrapped text of a Notes form names, lower-cased: the one in angle
// brackets ("\"Jo\" <jo@client.com>@NOTESDOMAIN"), else the text without its Notes domain and
// comment ("jo@client.com (Jo)@NOTESDOMAIN"); nullopt when it names none, as a Notes name
// ("Jo Smith/Sales/Org@ORG") does not.
std::optional<std::string> internet_address_in(std::string_view wrapped);

// The address a stored address stands for, lower-cased and trimmed: an IMCEA form becomes the
// internet address it wraps, else its wrapped text (a DN or a Notes name); every other text
// stays as it is. Never empty for a non-blank `text`.
std::string resolved_form(std::string_view text);

}  // namespace kivrel::mail_address
