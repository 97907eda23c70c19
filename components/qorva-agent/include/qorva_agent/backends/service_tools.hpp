#pragma once
// Hooks the code-host, issue-tracker, notes and Discord tools up to their backends for the
// bootstrap: `github_api`, `gitlab_api`, `linear_api` and `notion_api` always, each over its own
// new HTTP backend; `discord_server` only when `wire_discord_backend` finds the bot token.
//
//     qorva_agent::backends::set_service_tool_factories(factories, network, endpoints);

#include <qorva_agent/backends/http_services.hpp>
#include <qorva_agent/backends/shared_client.hpp>
#include <qorva_tools/framework/tool_sets.hpp>

namespace qorva_agent::backends {

/// Sets the factories of `GithubApi`, `GitlabApi`, `LinearApi`, `NotionApi` and
/// `DiscordServer`. The tools read their credentials from the build context's environment (the
/// process environment when it has none); the GitLab tool gets no base URL from the environment
/// and an empty token.
void set_service_tool_factories(qorva_tools::ToolFactories& factories, BackendNetwork network = {},
                                ServiceEndpoints endpoints = {});

} // namespace qorva_agent::backends
