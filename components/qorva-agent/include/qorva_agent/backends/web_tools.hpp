#pragma once
// Hooks the web tools up to their backends for the bootstrap: `WebFetch` over a new
// `HttpFetchBackend`, `web` over the search backend the environment selects.
//
//     qorva_tools::ToolFactories factories;
//     qorva_agent::backends::set_web_tool_factories(factories);
//     qorva_tools::register_builtin_tools(registry, factories, env, options);

#include <qorva_agent/backends/shared_client.hpp>
#include <qorva_agent/backends/web_search.hpp>
#include <qorva_tools/framework/tool_sets.hpp>

namespace qorva_agent::backends {

/// Sets the factories of `ToolKind::WebFetch` and `ToolKind::Web`. The search backend is chosen
/// (and its choice logged) when the registry builds the tool, from the build context's
/// environment (the process environment when it has none).
void set_web_tool_factories(qorva_tools::ToolFactories& factories, BackendNetwork network = {},
                            WebSearchEndpoints endpoints = {});

} // namespace qorva_agent::backends
