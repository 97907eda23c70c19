#pragma once
// The one-line form of a status text that ends in JSON (a tool card's summary is often the
// compact JSON of the call's input): the words before the JSON, then the object's tool, status
// or error fields, or "…" when it has none of them.
//
//     condense_status_text(R"(Cron fired: {"tool":"Bash","status":"ok"})")   // "Cron fired · Bash · ok"

#include <string>
#include <string_view>

namespace qorva_cli::tui {

/// A text without "{" or "[" comes back unchanged; see the file comment for the rest.
[[nodiscard]] std::string condense_status_text(std::string_view text);

} // namespace qorva_cli::tui
