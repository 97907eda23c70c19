#include "mcp_serve.hpp"

#include "output.hpp"
#include <qorva_cli/stop_signals.hpp>

#include <qorva_cli/crash_sentinel.hpp>
#include <qorva_cli/startup.hpp>

#include <qorva_agent/orchestration/grants.hpp>
#include <qorva_config/loader.hpp>
#include <qorva_config/paths.hpp>
#include <qorva_mcp/server/serve.hpp>
#include <qorva_tools/files/glob_tool.hpp>
#include <qorva_tools/files/grep_tool.hpp>
#include <qorva_tools/framework/path_guard.hpp>
#include <qorva_tools/files/read_tool.hpp>
#include <qorva_tools/framework/registry.hpp>

#include <fmt/format.h>

#include <array>
#include <memory>
#include <string_view>

namespace qorva_cli {

namespace {

namespace orch = qorva_agent::orchestration;

constexpr std::string_view kActor = "mcp-serve";
constexpr std::array<std::string_view, 3> kServedTools = {"Read", "Grep", "Glob"};

/// The server's policy: a call passes only when a grant names the actor and the tool exactly.
class GrantPolicy final : public qorva_mcp::McpToolPolicy {
public:
    explicit GrantPolicy(std::shared_ptr<const orch::GrantStore> store) : m_store(std::move(store)) {}
    bool is_allowed(std::string_view tool) const override {
        return orch::check_grant(*m_store, kActor, tool, orch::GrantAction::Invoke).has_value();
    }

private:
    std::shared_ptr<const orch::GrantStore> m_store;
};

/// The path guard a session has: the fixed rules and this installation's credential files, as
/// the user configuration names them (its defaults when the file cannot be read).
std::shared_ptr<const qorva_tools::PathGuard> session_path_guard() {
    auto config = qorva_config::parse_config_file(qorva_config::user_config_path());
    const qorva_config::CredentialsStorageConfig storage =
        config ? config->storage.credentials : qorva_config::CredentialsStorageConfig{};
    return std::make_shared<const qorva_tools::PathGuard>(
        qorva_tools::PathGuardOptions{.denied_files = qorva_tools::credential_files(storage)});
}

} // namespace

RunResult run_mcp_serve(const McpServeArgs& args) {
    auto guard = session_path_guard();
    auto registry = std::make_shared<qorva_tools::ToolRegistry>();
    // No read cache: an outside client keeps no conversation in which "unchanged since last
    // read" would point at an earlier result.
    registry->register_tool(std::make_unique<qorva_tools::read::ReadTool>(nullptr, guard));
    registry->register_tool(std::make_unique<qorva_tools::grep::GrepTool>(guard));
    registry->register_tool(std::make_unique<qorva_tools::glob::GlobTool>(guard));

    auto grants = std::make_shared<orch::GrantStore>();
    for (auto tool : kServedTools) grants->add({std::string(kActor), std::string(tool), orch::GrantAction::Invoke});

    qorva_mcp::ServeOptions options;
    options.transport = args.transport;
    options.bind = args.bind;
    // SIGTERM is how a server is stopped, Ctrl-C how its user stops it: either is a normal end.
    // The tools it serves only read and it keeps no state, so nothing is lost by ending the
    // process at once (a reply still in flight is cut, as by any stopped server): with
    // success, off the crash marker, its log flushed.
    const StopSignals stop([] { end_process_now(crash_sentinel_path(), 0); });
    auto done = qorva_mcp::mcp_serve_loop(std::make_shared<GrantPolicy>(std::move(grants)),
                                          std::move(registry), options);
    if (!done) {
        write_err(fmt::format("mcp-serve error: {}\n", done.error().display_chain()));
        return 1u;
    }
    return 0u;
}

} // namespace qorva_cli
