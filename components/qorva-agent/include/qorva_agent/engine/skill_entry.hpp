#pragma once
// What the engine knows of one loaded skill: enough to list it in the system prompt, route a
// request to it and hint at it in a request.

#include <string>

namespace qorva_agent::engine {

struct SkillEntry {
    std::string name;        ///< compared exactly
    std::string description; ///< shown in the system prompt's listing
    bool hidden_from_model = false;

    friend bool operator==(const SkillEntry&, const SkillEntry&) = default;
};

} // namespace qorva_agent::engine
