#include <qorva_cli/tui/background.hpp>

#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>

#include <charconv>
#include <cstdint>

namespace qorva_cli::tui {

std::optional<bool> colorfgbg_background_is_light(std::string_view colorfgbg) {
    const auto semicolon = colorfgbg.rfind(';');
    std::string_view last = qorva_base::trim(semicolon == std::string_view::npos ? colorfgbg : colorfgbg.substr(semicolon + 1));
    if (last.starts_with('+')) last.remove_prefix(1);
    if (last.empty()) return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(last.data(), last.data() + last.size(), value);
    if (ec != std::errc() || end != last.data() + last.size() || last.front() == '-' || last.front() == '+')
        return std::nullopt;
    return value >= 11;
}

bool terminal_prefers_light_background(const qorva_base::Environment& env) {
    if (auto v = env.get("COLORFGBG"); v && qorva_base::is_valid_utf8(*v))
        if (auto light = colorfgbg_background_is_light(*v)) return *light;
    if (auto p = env.get("TERM_PROGRAM"); p && qorva_base::is_valid_utf8(*p) && *p == "Apple_Terminal") return true;
    return false;
}

} // namespace qorva_cli::tui
