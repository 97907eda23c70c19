#pragma once
// What the engine knows of one loaded skill: enough to list it in the system prompt, route a
// request to it and hint at it in a request.

#include <optional>
#include <string>

namespace qorva_agent::engine {

struct SkillEntry {
    std::string name;        ///< compared exactly
    std::string description; ///< shown in the system prompt's listing
    bool hidden_from_model = false;
    std::optional<std::string> when_to_use; ///< appended to the description in the listing
    /// A built-in skill: its listing line is never shortened.
    bool builtin = false;
    /// The user may call it as a slash command.
    bool user_invocable = true;

    friend bool operator==(const SkillEntry&, const SkillEntry&) = default;
};

} // namespace qorva_agent::engine
