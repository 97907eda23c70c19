/*
 * Holds the argument and time rules that the memory tools share. Failures come back as texts, not
 * exceptions: read_tier puts the tool's name into its message, while required_text_param leaves
 * that to the caller.
 */
#include "memory/memory_tool_support.hpp"

#include <qorva_base/text.hpp>

#include <fmt/format.h>

#include <chrono>

namespace qorva_tools::memory_tool_support {

std::expected<qorva_memory::MemoryTier, std::string> read_tier(const nlohmann::json& input,
                                                               std::string_view tool) {
    if (!input.is_object()) return qorva_memory::MemoryTier::Project;
    const auto tier = input.find("tier");
    // A tier of the wrong type falls back to project like an absent one; a text that does not
    // parse is an error.
    if (tier == input.end() || !tier->is_string()) return qorva_memory::MemoryTier::Project;
    const auto& text = tier->get_ref<const std::string&>();
    if (auto parsed = qorva_memory::parse_tier(text)) return *parsed;
    return std::unexpected(
        fmt::format("{}: unknown tier `{}` (expected session|project|global).", tool, text));
}

std::expected<std::string, std::string> required_text_param(const nlohmann::json& input,
                                                            std::string_view name) {
    if (input.is_object()) {
        const auto found = input.find(std::string(name));
        if (found != input.end() && found->is_string()) {
            const auto trimmed = qorva_base::trim(found->get_ref<const std::string&>());
            // Trimming yields a view into the input, so a copy is returned. A blank text falls
            // through to the same error as a missing one.
            if (!trimmed.empty()) return std::string(trimmed);
        }
    }
    return std::unexpected(fmt::format("missing or empty required parameter `{}`", name));
}

std::int64_t now_seconds(const qorva_base::Clock& clock) {
    // The cast drops the fraction, so 1.9 seconds counts as 1.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             clock.now_system().time_since_epoch())
                             .count();
    return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

// These names repeat the ones in read_tier's error text, so a new tier must be added in both.
nlohmann::json tier_property(std::string_view description) {
    return {{"type", "string"},
            {"enum", nlohmann::json::array({"session", "project", "global"})},
            {"description", description}};
}

} // namespace qorva_tools::memory_tool_support
