#include <qorva_types/effort.hpp>

#include <array>
#include <utility>

namespace qorva_types {
namespace {

constexpr std::array<std::pair<EffortLevel, std::string_view>, 4> effort_names{{
    {EffortLevel::Low, "low"},
    {EffortLevel::Medium, "medium"},
    {EffortLevel::High, "high"},
    {EffortLevel::Max, "max"},
}};

} // namespace

std::string as_str(EffortLevel level) {
    for (const auto& [value, name] : effort_names) {
        if (value == level) {
            return std::string(name);
        }
    }
    // Unreachable for the four declared levels; an out-of-range cast gets an empty text
    // rather than undefined behaviour.
    return {};
}

std::optional<EffortLevel> parse_effort_level(std::string_view text) {
    for (const auto& [value, name] : effort_names) {
        if (name == text) {
            return value;
        }
    }
    return std::nullopt;
}

} // namespace qorva_types
