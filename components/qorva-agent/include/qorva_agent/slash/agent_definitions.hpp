#pragma once
// Agent definitions as the `/agent` command and its wizard reach them: the record, the built-in
// pack and the user agent files belong to qorva-agents-pack; the wizard's answers become a
// creation request there.
//
//     auto parent = qorva_agent::slash::find_builtin_agent("architect");
//     auto dir = qorva_agent::slash::user_agents_dir();                 // ~/.quorvel/agents
//     auto path = qorva_agent::slash::render_agent_manifest(draft, *dir); // <dir>/<name>.toml

#include <qorva_agents_pack/definitions.hpp>
#include <qorva_agents_pack/manifests.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_agent::slash {

using AgentDefinition = qorva_agents_pack::AgentDefinition;
using AgentFactoryError = qorva_agents_pack::AgentPackError;
using qorva_agents_pack::agent_manifest_text;
using qorva_agents_pack::builtin_agent_names;
using qorva_agents_pack::builtin_agents;
using qorva_agents_pack::find_builtin_agent;
using qorva_agents_pack::user_agents_dir;

/// The answers of the definition wizard.
struct AgentDraft {
    std::string name{};
    std::string description{};
    std::optional<std::string> inherit_from{};
    std::vector<std::string> extra_tools{};
    std::optional<std::string> system_prompt{};
    std::optional<std::string> model{};
    std::optional<std::uint32_t> max_turns{};
};

/// Non-empty, only "a"–"z", "0"–"9" and "-", neither beginning nor ending with "-".
[[nodiscard]] bool is_valid_agent_name(std::string_view name);

/// The creation request of a draft: an empty description stands for none (the parent's, else
/// the generic one).
[[nodiscard]] qorva_agents_pack::AgentCreateSpec create_spec_of(const AgentDraft& draft);

/// The definition a draft stands for. Writes nothing.
[[nodiscard]] std::expected<AgentDefinition, AgentFactoryError>
build_agent_definition(const AgentDraft& draft);

/// Builds the definition and writes it to `<dir>/<name>.toml`; returns that path.
[[nodiscard]] std::expected<std::filesystem::path, AgentFactoryError>
render_agent_manifest(const AgentDraft& draft, const std::filesystem::path& dir);

} // namespace qorva_agent::slash
