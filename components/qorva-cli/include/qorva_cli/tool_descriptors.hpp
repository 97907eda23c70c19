#pragma once
// The names and model-facing descriptions of seven built-in tools. The texts are the tool
// catalog's own (qorva_tools::builtin_catalog()), so the command line and the model see one text.
//
//     for (const auto& tool : qorva_cli::builtin_tool_descriptors()) print(tool.name);

#include <array>
#include <string_view>

namespace qorva_cli {

struct ToolDescriptor {
    std::string_view name;
    std::string_view description;
};

inline constexpr std::array<std::string_view, 7> kBuiltinToolDescriptorNames{
    "clarify", "RepoMap", "Skill", "Spawn", "Jsonl", "Delegate", "gcloud"};

/// The seven descriptors in the order of kBuiltinToolDescriptorNames; the texts live as long as
/// the program.
[[nodiscard]] std::array<ToolDescriptor, 7> builtin_tool_descriptors();

} // namespace qorva_cli
