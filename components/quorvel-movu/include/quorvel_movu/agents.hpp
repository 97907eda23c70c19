#pragma once
// The companion framework's agents and skills: each embedded document split, its front matter
// read, and the record registered.
//
//     auto agent = quorvel_movu::agents::agent_from_document("architect", text);
//     // agent->system_prompt is the body; a bad document gives ManifestSchema with
//     // "quorvel-movu: agent architect frontmatter parse error: missing field `name` …"

#include <qorva_plugin_api/error/plugin_api_error.hpp>
#include <qorva_plugin_api/registry/context.hpp>
#include <qorva_plugin_api/registry/contributions.hpp>

#include <expected>
#include <string_view>

namespace quorvel_movu::agents {

/// {name: key, description, system_prompt: the body, allowed_tools from "allowed-tools", model,
/// no turn limit}; ManifestSchema "quorvel-movu: agent {key} is missing YAML frontmatter block"
/// or "quorvel-movu: agent {key} frontmatter parse error: {error}".
[[nodiscard]] std::expected<qorva_plugin_api::PluginAgent, qorva_plugin_api::PluginApiError>
agent_from_document(std::string_view key, std::string_view document);

/// {name: front matter's name else key, description, allowed_tools, no files, body,
/// when_to_use, argument_hint, model, no context, agent, not hidden, user-invocable}; the same
/// errors with "skill".
[[nodiscard]] std::expected<qorva_plugin_api::PluginSkill, qorva_plugin_api::PluginApiError>
skill_from_document(std::string_view key, std::string_view document);

/// Every embedded agent, in order, through the context's agents surface; HostMisconfiguration
/// "agents" without it. The first failing document or refusal ends the step. The documents are
/// read once per process; every registration gets its own copies of the records.
[[nodiscard]] std::expected<void, qorva_plugin_api::PluginApiError>
register_movu_agents(qorva_plugin_api::PluginContext& context);

/// The same for the skills ("skills").
[[nodiscard]] std::expected<void, qorva_plugin_api::PluginApiError>
register_movu_skills(qorva_plugin_api::PluginContext& context);

} // namespace quorvel_movu::agents
