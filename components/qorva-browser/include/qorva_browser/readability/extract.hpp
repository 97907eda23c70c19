#pragma once
// Readable text with light Markdown marks from a page's HTML, by substring searches and a small
// tag scanner (no document tree).
//
//     qorva_browser::extract_main_content("<p>Hello <b>World</b></p>", qorva_browser::ReadMode::Article)
//         // "Hello **World**"
//
// Noise elements (script, style, noscript, nav, header, footer, aside, form) are dropped; the
// first article, else main, else the largest div block of more than 200 visible characters is
// the container (the whole page in raw mode or when none qualifies); tags become Markdown marks,
// lines are trimmed and blank runs shrink to one; six entities are decoded. Linear in the input.

#include <qorva_browser/op/browser_op.hpp>

#include <string>
#include <string_view>

namespace qorva_browser {

[[nodiscard]] std::string extract_main_content(std::string_view html, ReadMode mode);

} // namespace qorva_browser
