/*
 * Registers factories for the GitHub, GitLab, Linear, Notion and Discord tools. Registration
 * merely stores the network settings and a base URL in each closure. The HTTP client and backend
 * are made when the registry runs the factory, and GitLab aside, the tool's environment is looked
 * up at that moment too.
 */
#include <qorva_agent/backends/service_tools.hpp>

#include <memory>
#include <qorva_agent/backends/discord.hpp>
#include <utility>

namespace qorva_agent::backends {
namespace {

namespace svc = qorva_tools::services;

// Prefers the variables carried by the build context and falls back to those of the process. The
// result is a reference, so the chosen environment must outlive its use.
const qorva_base::Environment& environment_of(const qorva_tools::ToolBuildContext& context) {
    return context.environment.variables != nullptr ? *context.environment.variables
                                                    : qorva_base::process_environment();
}

} // namespace

void set_service_tool_factories(qorva_tools::ToolFactories& factories, BackendNetwork network,
                                ServiceEndpoints endpoints) {
    using qorva_tools::ToolBuildContext;
    using qorva_tools::ToolKind;
    factories.set(ToolKind::GithubApi, [network, url = endpoints.github](const ToolBuildContext& c) {
        auto backend = std::make_shared<HttpGitHubBackend>(shared_http_client(network));
        return std::make_unique<svc::GitHubTool>(std::move(backend), url, environment_of(c));
    });
    factories.set(ToolKind::GitlabApi, [network, url = endpoints.gitlab](const ToolBuildContext&) {
        auto tool = std::make_unique<svc::GitLabTool>(
            std::make_shared<HttpGitLabBackend>(shared_http_client(network)));
        tool->set_base_url(url);
        return tool;
    });
    factories.set(ToolKind::LinearApi, [network, url = endpoints.linear](const ToolBuildContext& c) {
        auto backend = std::make_shared<HttpLinearBackend>(shared_http_client(network));
        return std::make_unique<svc::LinearTool>(std::move(backend), url, environment_of(c));
    });
    factories.set(ToolKind::NotionApi, [network, url = endpoints.notion](const ToolBuildContext& c) {
        auto backend = std::make_shared<HttpNotionBackend>(shared_http_client(network));
        return std::make_unique<svc::NotionTool>(std::move(backend), url, environment_of(c));
    });
    // This registration comes last because it moves the network settings, which the closures above
    // copy. The return type is spelled out since the two returns differ: a null tool when no
    // Discord backend could be wired, else the new tool.
    factories.set(ToolKind::DiscordServer,
                  [network = std::move(network),
                   url = std::move(endpoints.discord)](const ToolBuildContext& c)
                      -> std::unique_ptr<qorva_tools::Tool> {
                      auto backend = wire_discord_backend(environment_of(c), network, url);
                      if (!backend) return nullptr;
                      return svc::new_discord_tool(std::move(backend));
                  });
}

} // namespace qorva_agent::backends
