#pragma once
// Connecting configured MCP servers: one server's handshake, and the manager that holds the
// servers of one server map.
//
//     auto manager = qorva_mcp::mcp_connect_all(config.mcp.servers);   // all at once, 30 s each
//     for (const auto& [server, tool] : manager->list_all_tools()) …
//     manager->shutdown();                                             // when the run mode ends
//
// The handshake is "initialize" (protocol "2025-03-26", client "quorvel-core" "0.3.0"), the
// "notifications/initialized" notification, then "tools/list", following "nextCursor" from page
// to page (at most `max_tool_pages` pages within `tool_list_limit`; past a bound the tools
// listed so far are kept and a line says so). A server that answers tools/list with -32601 (it
// offers no tools, such as a resources-only server) connects with no tools. A server that
// fails, or does not finish within the limit, is logged and left out. A server that sends
// "notifications/tools/list_changed" is listed again by `refresh_changed_tools`.

#include <qorva_mcp/client/error.hpp>
#include <qorva_mcp/client/transport.hpp>
#include <qorva_mcp/records/mcp.hpp>

#include <qorva_config/sections/mcp.hpp>
#include <qorva_egress/address_guard.hpp>
#include <qorva_runtime/cancel.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorva_mcp {

struct McpServerConn {
    std::string name;
    std::vector<McpToolDef> tools;
    std::unique_ptr<McpTransport> transport;
    bool supports_resources = false;
    /// Set (on a reader thread) when the server says its tool list changed.
    std::shared_ptr<std::atomic<bool>> tools_changed = std::make_shared<std::atomic<bool>>(false);
};

inline constexpr std::string_view client_protocol_version = "2025-03-26";
inline constexpr std::string_view client_name = "quorvel-core";
inline constexpr std::string_view client_version = "0.3.0";
inline constexpr std::chrono::seconds connect_limit{30};
/// The bounds of one server's tool listing.
inline constexpr std::size_t max_tool_pages = 100;
inline constexpr std::chrono::seconds tool_list_limit{30};

/// How transports are built: the real ones by default; tests put in loopback-allowing ones.
struct ConnectOptions {
    std::chrono::milliseconds request_timeout{std::chrono::seconds(120)};
    /// The URL guard of the two HTTP transports (the address guard's answer, by default).
    std::function<bool(std::string_view url)> url_allowed;
    /// The addresses the HTTP transports may dial (public ones only, by default).
    std::optional<qorva_egress::AddressGuard> address_guard;
    /// Cancelling it gives up a connect still in progress (mcp_connect_with_timeout does when
    /// the limit passes).
    qorva_runtime::CancelToken cancel = qorva_runtime::CancelToken::never();
};

/// The options for the servers of the user's own configuration (or of a project the user
/// trusts; an untrusted project's servers never get this far): as the defaults, except that an
/// HTTP server on this machine's loopback address may be reached, the usual way to run one.
/// Every other private or internal address stays refused.
[[nodiscard]] ConnectOptions user_configured_connect_options();

/// Every page of a connected server's tools; ids are taken from `next_id`. Past a bound, the
/// tools so far with a warning line on standard error ("[mcp] '<name>': tool list cut after
/// <n> pages").
[[nodiscard]] std::expected<std::vector<McpToolDef>, McpError>
list_server_tools(McpTransport& transport, const std::string& name, const std::function<std::uint64_t()>& next_id,
                  std::size_t max_pages = max_tool_pages, std::chrono::milliseconds limit = tool_list_limit);

/// Connects one server and runs the handshake.
[[nodiscard]] std::expected<McpServerConn, McpError>
mcp_connect_server(const std::string& name, const qorva_config::McpServerConfig& config,
                   const ConnectOptions& options = {});

/// mcp_connect_server under `limit`; a server that does not finish in time is dropped (a
/// stdio child is killed) with "connect to '<name>' timed out after <limit>".
[[nodiscard]] std::pair<std::string, std::expected<McpServerConn, McpError>>
mcp_connect_with_timeout(const std::string& name, const qorva_config::McpServerConfig& config,
                         std::chrono::milliseconds limit, const ConnectOptions& options = {});

class McpManager {
public:
    McpManager() = default;
    McpManager(const McpManager&) = delete;
    McpManager& operator=(const McpManager&) = delete;
    ~McpManager();

    [[nodiscard]] std::vector<std::string> server_names() const;
    /// (server, tool) of every live server, servers in name order, tools as listed.
    [[nodiscard]] std::vector<std::pair<std::string, const McpToolDef*>> list_all_tools() const;
    [[nodiscard]] std::size_t count_servers_with_tool(std::string_view tool) const;
    [[nodiscard]] bool is_server_alive(std::string_view server) const;
    void close_server(std::string_view server);
    /// Ends every server in turn (a streamable-HTTP session is ended on its server); a failure
    /// prints "[mcp] Error closing '<name>': <error>".
    void shutdown();

    /// Lists again the tools of every live server that said its list changed since it was last
    /// listed, and returns those servers' names. A listing that fails keeps the tools known
    /// before (and a line in the log). Tools are replaced on the calling thread: call it from
    /// the one that registers tools, never beside `list_all_tools`.
    [[nodiscard]] std::vector<std::string> refresh_changed_tools();

    /// The server's connection; null when the manager does not hold it.
    [[nodiscard]] McpServerConn* find(std::string_view server);
    [[nodiscard]] const McpServerConn* find(std::string_view server) const;
    /// The next tool-call request id (10 first).
    [[nodiscard]] std::uint64_t take_request_id() { return m_next_id.fetch_add(1); }

    /// The server's resources ("resources/list"), in list order. Errors: server not found, the
    /// transport's, "No result in resources/list response", "Failed to parse resources/list: …".
    [[nodiscard]] std::expected<std::vector<McpResource>, McpError> list_resources(std::string_view server);
    /// The first text content of the resource ("resources/read"). Errors as for the list, and
    /// "No text content in resource '<uri>'".
    [[nodiscard]] std::expected<std::string, McpError> read_resource(std::string_view server, std::string_view uri);

    /// Files a connected server (used by mcp_connect_all and by run-time additions).
    void insert(McpServerConn conn);

    /// Whether the tools of `server` are offered deferred, as its registration said
    /// (`offer_deferred`); true for a server never registered. A server that lists tools only
    /// later offers them so. Called from the thread that registers tools.
    [[nodiscard]] bool offered_deferred(std::string_view server) const;
    void offer_deferred(std::string_view server, bool deferred);

private:
    std::map<std::string, McpServerConn, std::less<>> m_servers;
    std::map<std::string, bool, std::less<>> m_deferred;
    std::atomic<std::uint64_t> m_next_id{10};
};

/// Connects every server at once (each under `limit`), keeps those that connected, writes
/// "[mcp] Connected to '<name>': <n> tools, resources=<bool>" to standard error for each, and
/// logs the others as "failed to connect MCP server".
[[nodiscard]] std::shared_ptr<McpManager>
mcp_connect_all(const std::map<std::string, qorva_config::McpServerConfig>& servers,
                const ConnectOptions& options = {}, std::chrono::milliseconds limit = connect_limit);

/// Shuts the managers down when it goes away: a run mode holds one so that every way out of it
/// closes the servers.
class McpShutdownGuard {
public:
    explicit McpShutdownGuard(std::vector<std::shared_ptr<McpManager>> managers) : m_managers(std::move(managers)) {}
    McpShutdownGuard(const McpShutdownGuard&) = delete;
    McpShutdownGuard& operator=(const McpShutdownGuard&) = delete;
    ~McpShutdownGuard() {
        for (const auto& manager : m_managers) {
            if (manager) manager->shutdown();
        }
    }

private:
    std::vector<std::shared_ptr<McpManager>> m_managers;
};

} // namespace qorva_mcp
