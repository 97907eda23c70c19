#pragma once
// The built-in pack: thirteen personas compiled into the program as manifest texts, read once
// (on first use, under a process-wide once) into a fixed table. `find_builtin_agent` sees
// built-ins only; `find_agent` looks at the user's agent files after them.
//
//     auto architect = qorva_agents_pack::find_builtin_agent("architect");
//     auto persona = qorva_agents_pack::resolve_agent_option(cli.agent, user_dir);  // --agent
//     std::fputs(qorva_agents_pack::list_agents_text().c_str(), stdout);          // --list-agents

#include <qorva_agents_pack/definitions.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_agents_pack {

/// The table, read on first use; a manifest that does not read stops the program ("invalid
/// built-in agent manifest {name}: {error}"), which only a defective build can cause.
[[nodiscard]] const std::vector<AgentDefinition>& init_builtin_agents();
/// A copy of the built-in named exactly `name` (case-sensitive); nothing otherwise.
[[nodiscard]] std::optional<AgentDefinition> find_builtin_agent(std::string_view name);
/// Copies of all thirteen, in pack order.
[[nodiscard]] std::vector<AgentDefinition> builtin_agents();
/// The thirteen names in pack order, without reading any manifest.
[[nodiscard]] std::vector<std::string> builtin_agent_names();
/// `--agent`: absent gives no persona; a built-in's name gives it; any other name "unknown
/// built-in agent '{}'. Run --list-agents for the full list.".
[[nodiscard]] std::expected<std::optional<AgentDefinition>, std::string>
resolve_builtin_agent_option(const std::optional<std::string>& name);
/// Where a definition found by name came from.
enum class AgentOrigin { Builtin, User };

struct FoundAgent {
    AgentDefinition definition;
    AgentOrigin origin = AgentOrigin::Builtin;
    friend bool operator==(const FoundAgent&, const FoundAgent&) = default;
};

/// The agent a run or a sub-agent adopts by name: the built-in of that name, else the user
/// agent file `<user_dir>/<name>.toml`. When both exist the built-in wins: the agent registry
/// keeps the first agent filed under a name, and built-ins are filed before user agents (and
/// `agent create` refuses to shadow a built-in). Nothing when neither exists, when `user_dir`
/// is absent or when the name cannot be a file's; the read or parse error of a user file that
/// exists.
[[nodiscard]] std::expected<std::optional<FoundAgent>, AgentPackError>
find_agent(std::string_view name, const std::optional<std::filesystem::path>& user_dir);

/// `--agent` over built-ins and user agents (`find_agent`): absent gives no persona; an unknown
/// name "unknown built-in agent '{}'. Run --list-agents for the full list."; a user file that
/// does not read "agent '{}': {error}".
[[nodiscard]] std::expected<std::optional<FoundAgent>, std::string>
resolve_agent_option(const std::optional<std::string>& name,
                     const std::optional<std::filesystem::path>& user_dir);
/// `--list-agents`: one line per built-in, the name padded to 24 characters, two spaces, the
/// description.
[[nodiscard]] std::string list_agents_text();

} // namespace qorva_agents_pack
