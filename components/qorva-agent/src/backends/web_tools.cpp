/*
 * Registers the builders of the web fetch and web search tools in a factory table, so that a tool
 * and its backend are made only when the factory runs.
 */
#include <qorva_agent/backends/web_tools.hpp>

#include <memory>
#include <qorva_agent/backends/web_fetch.hpp>
#include <qorva_tools/web/web_fetch_tool.hpp>
#include <qorva_tools/web/web_tool.hpp>
#include <utility>

namespace qorva_agent::backends {

void set_web_tool_factories(qorva_tools::ToolFactories& factories, BackendNetwork network,
                            WebSearchEndpoints endpoints) {
    // The network settings are copied here because the second factory moves them away. With the
    // two registrations swapped, this one would capture a moved-from value.
    factories.set(qorva_tools::ToolKind::WebFetch, [network](const qorva_tools::ToolBuildContext&) {
        auto backend = std::make_shared<HttpFetchBackend>(shared_http_client(network));
        return std::make_unique<qorva_tools::WebFetchTool>(std::move(backend),
                                                           qorva_tools::BackendState::Configured);
    });
    factories.set(qorva_tools::ToolKind::Web,
                  [network = std::move(network),
                   endpoints = std::move(endpoints)](const qorva_tools::ToolBuildContext& context) {
                      // Variables carried by the build context win. The process environment is
                      // read only when the context brings none.
                      const qorva_base::Environment& env = context.environment.variables != nullptr
                                                               ? *context.environment.variables
                                                               : qorva_base::process_environment();
                      return std::make_unique<qorva_tools::WebTool>(
                          select_web_search_backend(env, network, endpoints));
                  });
}

} // namespace qorva_agent::backends
