/*
 * Classifies provider error messages and hook notices by their text, and shortens long text for
 * records. The turn loop asks the error check whether a failed stream may be tried again: true
 * there ends the retries. The functions keep no state and can be called in any order.
 */
#include <array>
#include <qorva_agent/engine/text.hpp>
#include <qorva_base/utf8.hpp>

namespace qorva_agent::engine {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

/// `prefix`, then "4" and two digits, then the end of the text or a byte that is not a digit.
bool has_client_status_after(std::string_view message, std::string_view prefix) {
    const std::size_t at = prefix.size();
    // The length test comes first so that the three reads from `at` stay in range: "API 404" has
    // at = 4 and exactly 7 bytes.
    if (message.size() < at + 3 || !message.starts_with(prefix)) return false;
    if (message[at] != '4' || !is_digit(message[at + 1]) || !is_digit(message[at + 2]))
        return false;
    return message.size() == at + 3 || !is_digit(message[at + 3]);
}

} // namespace

bool is_fatal_provider_error(std::string_view message) {
    if (has_client_status_after(message, "API error ")) return true;
    if (has_client_status_after(message, "API ")) return true;

    static constexpr std::array<std::string_view, 8> codes = {"400", "401", "403", "404",
                                                              "409", "413", "422", "429"};
    for (std::string_view code : codes) {
        const std::size_t at = message.find(code);
        if (at == std::string_view::npos) continue;
        // A code counts only as a whole number: in "1400 tokens" the 400 has a digit before it and
        // does not match.
        const bool digit_before = at > 0 && is_digit(message[at - 1]);
        const std::size_t after = at + code.size();
        const bool digit_after = after < message.size() && is_digit(message[after]);
        if (!digit_before && !digit_after) return true;
    }
    return false;
}

// The result can be longer than `limit`: with 4096 and a three-byte character starting at byte
// 4095, the cut falls at 4098, and the marker comes on top.
std::string truncate_with_marker(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    // The smallest character boundary at or after the limit keeps a straddling character whole.
    const std::size_t cut = qorva_base::ceil_char_boundary(text, limit);
    std::string out;
    out.reserve(cut + truncation_marker.size());
    out.append(text.substr(0, cut));
    out.append(truncation_marker);
    return out;
}

bool is_hook_notice(std::string_view text) {
    static constexpr std::array<std::string_view, 11> prefixes = {
        "[plugin-hook:",       "[hook:",
        "pre_tool_use fired",  "post_tool_use fired",
        "pre_user_turn fired", "post_user_turn fired",
        "pre_session fired",   "post_session fired",
        "on_turn_start fired", "on_turn_end fired",
        "on_session_end fired"};
    for (std::string_view prefix : prefixes) {
        if (text.starts_with(prefix)) return true;
    }
    return false;
}

} // namespace qorva_agent::engine
