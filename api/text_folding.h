#pragma once

#include <string>
#include <string_view>

// Accent folding, shared by the search index's folded vocabulary and the extended query syntax.

namespace kivrel::api {

// Lower-cased, with the accents of Latin letters dropped ("Małgorzata" -> "malgorzata",
// "Straße" -> "strasse"), so a word typed without them finds the accented form.
std::string fold_text(std::string_view text);

// Appends lower-cased `text` with the accents of Latin letters dropped. With `words`, runs of
// white space become single blanks and none is left at either end.
void fold_lowered(std::string_view text, std::string& out, bool words);

}  // namespace kivrel::api
