/*
 * Shortens a status text that carries JSON to a one-line summary. The text is cut at its first
 * brace or bracket; what stands before becomes the prefix and what follows is parsed. A tool name,
 * status or error found in the object forms the body, and anything else leaves an ellipsis in
 * place of the JSON.
 */
#include <qorva_cli/tui/text/condense.hpp>

#include <qorva_cli/tui/text/shared.hpp>

#include <qorva_base/text.hpp>

#include <nlohmann/json.hpp>

#include <optional>

namespace qorva_cli::tui {

namespace {

// The first name that holds a string wins; a key with another type is passed over, so {"tool": 3,
// "name": "x"} gives "x".
std::optional<std::string> string_field(const nlohmann::json& object, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        const auto it = object.find(name);
        if (it != object.end() && it->is_string()) return it->get<std::string>();
    }
    return std::nullopt;
}

std::string_view strip_prefix_tail(std::string_view prefix) {
    // Trailing spaces, "-", ":" and "·" (two bytes in UTF-8) go.
    for (;;) {
        if (!prefix.empty() && (prefix.back() == ' ' || prefix.back() == '-' || prefix.back() == ':')) {
            prefix.remove_suffix(1);
        } else if (prefix.ends_with("\u00b7")) {
            prefix.remove_suffix(2);
        } else {
            break;
        }
    }
    return qorva_base::trim(prefix);
}

} // namespace

std::string condense_status_text(std::string_view text) {
    const std::string_view t = qorva_base::trim(text);
    const std::size_t brace = t.find('{');
    const std::size_t bracket = t.find('[');
    // Plain text goes back as it came, with its outer white space.
    if (brace == std::string_view::npos && bracket == std::string_view::npos) return std::string(text);
    // npos is the largest value, so the minimum is whichever character was found, or the earlier
    // of the two.
    const std::size_t u = std::min(brace, bracket);
    const std::string prefix(strip_prefix_tail(t.substr(0, u)));
    const auto no_body = [&] { return prefix.empty() ? std::string("\u2026") : prefix + " \u2026"; };
    if (u == bracket) return no_body();
    const auto value = nlohmann::json::parse(t.substr(u), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded() || !value.is_object()) return no_body();
    const auto tool = string_field(value, {"tool", "name"});
    const auto status = string_field(value, {"status", "outcome"});
    const auto error = string_field(value, {"error", "err", "message"});
    std::string body;
    if (tool && status) body = *tool + " \u00b7 " + *status;
    else if (tool && error) body = *tool + " \u00b7 error: " + clip_chars(*error, 40);
    else if (tool) body = *tool;
    else if (status) body = *status;
    else return no_body();
    // "Done - {"tool":"Bash","status":"ok"}" has the prefix "Done" and becomes "Done · Bash · ok".
    return prefix.empty() ? body : prefix + " \u00b7 " + body;
}

} // namespace qorva_cli::tui
