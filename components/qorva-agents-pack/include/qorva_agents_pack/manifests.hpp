#pragma once
// The built-in pack: thirteen personas compiled into the program as manifest texts, read once
// (on first use, under a process-wide once) into a fixed table. Lookups see built-ins only.
//
//     auto architect = qorva_agents_pack::find_builtin_agent("architect");
//     auto persona = qorva_agents_pack::resolve_builtin_agent_option(cli.agent);  // --agent
//     std::fputs(qorva_agents_pack::list_agents_text().c_str(), stdout);          // --list-agents

#include <qorva_agents_pack/definitions.hpp>

#include <expected>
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
/// `--list-agents`: one line per built-in, the name padded to 24 characters, two spaces, the
/// description.
[[nodiscard]] std::string list_agents_text();

} // namespace qorva_agents_pack
