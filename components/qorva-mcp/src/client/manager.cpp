/*
 * Connects to MCP servers and keeps the connections by server name. Connecting builds the entry's
 * transport, sends initialize and the initialized notice, then lists the tools page by page;
 * mcp_connect_all does this for the configured servers in parallel and inserts those that
 * succeeded into one McpManager. The manager then looks up servers and tools, reads resources over
 * the stored transports and lists tools again after a change notice. The time limit is kept by
 * running the handshake on a detached thread that shares mutex-guarded state with the waiting
 * caller, so a result is either handed over or torn down.
 */
#include <qorva_mcp/client/manager.hpp>

#include <qorva_base/thread.hpp>

#include <qorva_mcp/transports/sse.hpp>
#include <qorva_mcp/transports/stdio.hpp>
#include <qorva_mcp/transports/streamable_http.hpp>

#include "client/duration_text.hpp"
#include "client/server_messages.hpp"

#include <qorva_base/log.hpp>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>

namespace qorva_mcp {

namespace {

// Fails before anything is started when the entry lacks what its transport needs: a command for
// stdio, a URL for the two HTTP kinds. Each branch moves its transport into the base pointer, so
// the handshake does not depend on the kind.
std::expected<std::unique_ptr<McpTransport>, McpError>
build_transport(const qorva_config::McpServerConfig& config, const ConnectOptions& options) {
    using qorva_config::McpTransportKind;
    switch (config.transport) {
    case McpTransportKind::Stdio: {
        if (!config.command) return std::unexpected(McpError::initialization_failed("stdio transport requires 'command'"));
        StdioTransport::Options stdio;
        stdio.request_timeout = options.request_timeout;
        auto t = StdioTransport::spawn(*config.command, config.args.value_or(std::vector<std::string>{}),
                                       config.env.value_or(std::map<std::string, std::string>{}), stdio);
        if (!t) return std::unexpected(t.error());
        return std::unique_ptr<McpTransport>(std::move(*t));
    }
    case McpTransportKind::Sse:
    case McpTransportKind::StreamableHttp: {
        const bool sse = config.transport == McpTransportKind::Sse;
        if (!config.url) {
            return std::unexpected(McpError::initialization_failed(
                sse ? "SSE transport requires 'url'" : "streamable-http transport requires 'url'"));
        }
        HttpTransportOptions http{.request_timeout = options.request_timeout,
                                  .address_guard = options.address_guard,
                                  .url_allowed = options.url_allowed,
                                  .cancel = options.cancel};
        if (sse) {
            auto t = SseTransport::connect(*config.url, config.headers, http);
            if (!t) return std::unexpected(t.error());
            return std::unique_ptr<McpTransport>(std::move(*t));
        }
        auto t = StreamableHttpTransport::create(*config.url, config.headers, http);
        if (!t) return std::unexpected(t.error());
        return std::unique_ptr<McpTransport>(std::move(*t));
    }
    }
    return std::unexpected(McpError::initialization_failed("unknown transport"));
}

} // namespace

ConnectOptions user_configured_connect_options() {
    ConnectOptions options;
    // The same guard that every HTTP transport applies, with loopback let through; the URL
    // check follows the guard.
    options.address_guard = qorva_egress::AddressGuard::allowing_loopback();
    return options;
}

namespace {

// A non-null value is enough: {"resources": {}} gives true, while {"resources": null}, a missing
// key and capabilities that are not an object give false.
bool resources_capability(const Value& capabilities) {
    if (!capabilities.is_object()) return false;
    auto it = capabilities.find("resources");
    return it != capabilities.end() && !it->is_null();
}

/// The handshake; `built` sees the transport as soon as it exists (a caller that gives up
/// closes it from there).
std::expected<McpServerConn, McpError> connect_server(const std::string& name,
                                                      const qorva_config::McpServerConfig& config,
                                                      const ConnectOptions& options,
                                                      const std::function<void(McpTransport*)>& built) {
    auto transport = build_transport(config, options);
    if (!transport) return std::unexpected(transport.error());
    McpTransport& t = **transport;
    if (built) built(&t);
    // Withdraws the pointer on each way out. Being declared after transport, unregister is
    // destroyed before it, so the callback gets null while the transport still exists. On success
    // the transport has moved into conn by then, and the pointer is withdrawn all the same.
    struct Unregister {
        const std::function<void(McpTransport*)>& built;
        ~Unregister() {
            if (built) built(nullptr);
        }
    } unregister{built};

    InitializeParams params{std::string(client_protocol_version), Value::object(),
                            {std::string(client_name), std::string(client_version)}};
    auto init = t.send_request({"2.0", 1, "initialize", params.to_value()});
    if (!init) return std::unexpected(init.error());
    if (!init->result) return std::unexpected(McpError::initialization_failed("No result in initialize response"));
    auto result = read_initialize_result(*init->result);
    if (!result) {
        return std::unexpected(McpError::initialization_failed("Failed to parse init result: " + result.error().display()));
    }
    const bool resources = resources_capability(result->capabilities);

    // A change notice that comes while the tools are listed makes the next refresh list again.
    auto changed = std::make_shared<std::atomic<bool>>(false);
    // The handler and conn share ownership of the flag, since the handler belongs to the transport
    // and the manager reads the flag from conn. Installing it before the initialized notice keeps
    // a change notice during the listing from being missed.
    t.on_server_notification([changed](std::string_view method) {
        if (method == detail::tools_list_changed) changed->store(true);
    });
    if (auto sent = t.send_notification({"2.0", std::nullopt, "notifications/initialized", std::nullopt}); !sent) {
        return std::unexpected(sent.error());
    }

    std::uint64_t id = 2;
    auto tools = list_server_tools(t, name, [&id] { return id++; });
    if (!tools) {
        // A server without tools answers "method not found"; it still connects (its resources
        // may be what it is there for).
        if (tools.error().kind() != McpError::Kind::JsonRpc || tools.error().code() != error_code::method_not_found) {
            return std::unexpected(tools.error());
        }
        // Replaces the error with an empty list, so that the code below can move from tools in
        // both cases.
        tools.emplace();
    }
    McpServerConn conn;
    conn.name = name;
    conn.tools = std::move(*tools);
    conn.transport = std::move(*transport);
    conn.supports_resources = resources;
    conn.tools_changed = std::move(changed);
    return conn;
}

} // namespace

// Follows next_cursor from page to page and gathers the tools in order. Both bounds are checked
// before a request: with max_pages 2, two pages are requested, and a cursor still left then cuts
// the list; max_pages 0 sends nothing. A cut list is returned as a success, but a failed request
// or an unreadable page loses the pages before it. The limit does not interrupt a request under
// way.
std::expected<std::vector<McpToolDef>, McpError>
list_server_tools(McpTransport& transport, const std::string& name, const std::function<std::uint64_t()>& next_id,
                  std::size_t max_pages, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<McpToolDef> tools;
    std::optional<std::string> cursor;
    for (std::size_t page = 0;; ++page) {
        if (page == max_pages || std::chrono::steady_clock::now() >= deadline) {
            const std::string line = "[mcp] '" + name + "': tool list cut after " + std::to_string(page) +
                                     " pages (" + std::to_string(tools.size()) + " tools); the rest is not offered\n";
            qorva_base::write_standard_error(line);
            QLOG_WARN("qorva_mcp::manager", "[mcp] tools/list bound reached",
                      {{"server", name}, {"pages", page}, {"tools", tools.size()}});
            return tools;
        }
        std::optional<Value> params;
        if (cursor) params = Value{{"cursor", *cursor}};
        auto listed = transport.send_request({"2.0", next_id(), "tools/list", std::move(params)});
        if (!listed) return std::unexpected(listed.error());
        if (!listed->result) return std::unexpected(McpError::initialization_failed("No result in tools/list response"));
        auto list = read_tools_list(*listed->result);
        if (!list) return std::unexpected(McpError::initialization_failed("Failed to parse tools list: " + list.error().display()));
        std::move(list->tools.begin(), list->tools.end(), std::back_inserter(tools));
        // An empty or repeated cursor would list the same page for ever.
        if (!list->next_cursor || list->next_cursor->empty() || list->next_cursor == cursor) return tools;
        // The comparison above catches a cursor repeated at once; a longer cycle such as a, b, a
        // goes on until the page or time bound.
        cursor = std::move(list->next_cursor);
    }
}

std::expected<McpServerConn, McpError> mcp_connect_server(const std::string& name,
                                                          const qorva_config::McpServerConfig& config,
                                                          const ConnectOptions& options) {
    return connect_server(name, config, options, {});
}

std::pair<std::string, std::expected<McpServerConn, McpError>>
mcp_connect_with_timeout(const std::string& name, const qorva_config::McpServerConfig& config,
                         std::chrono::milliseconds limit, const ConnectOptions& options) {
    // State of one attempt, guarded by mutex and held by shared_ptr because the thread may outlive
    // the call. Outcome and abandoned exclude each other: the thread stores nothing once abandoned
    // is set, and the caller sets it only after finding no outcome under the lock.
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<std::expected<McpServerConn, McpError>> outcome;
        bool abandoned = false;
        // Not owned; null before the transport is built and again once connect_server is leaving.
        // The thread needs the mutex to set it back to null, so a non-null pointer stays valid
        // while the caller holds the lock.
        McpTransport* building = nullptr;
    };
    auto shared = std::make_shared<Shared>();
    ConnectOptions attempt = options;
    // A child token, so that giving up ends this attempt without cancelling the caller's token,
    // which mcp_connect_all shares among its attempts.
    attempt.cancel = options.cancel.child();
    const qorva_runtime::CancelToken give_up = attempt.cancel;
    // The thread may run on after this function has returned, so it captures copies of the name,
    // the entry and the options.
    auto started = qorva_base::start_thread([shared, name, config, options = std::move(attempt)] {
        const std::function<void(McpTransport*)> built = [&shared](McpTransport* t) {
            std::lock_guard lock(shared->mutex);
            shared->building = t;
            // The caller may have given up while the transport was still being built and there was
            // no pointer to close; the close is made up for here.
            if (t != nullptr && shared->abandoned) t->close();
        };
        auto outcome = connect_server(name, config, options, built);
        std::lock_guard lock(shared->mutex);
        if (shared->abandoned) {
            // Too late: what was built goes away here (a stdio child is killed with it).
            if (outcome) outcome->transport.reset();
            return;
        }
        shared->outcome = std::move(outcome);
        shared->done.notify_all();
    });
    if (!started) return {name, std::unexpected(McpError::transport("connect to '" + name + "': " + started.error().display()))};
    started->detach();

    std::unique_lock lock(shared->mutex);
    // The mutex is held again when the wait ends, so an outcome that came in just at the limit is
    // still used.
    shared->done.wait_for(lock, limit, [&] { return shared->outcome.has_value(); });
    if (shared->outcome) return {name, std::move(*shared->outcome)};
    shared->abandoned = true;
    // A handshake still waiting on its server ends at once: closing kills a stdio child, the
    // token ends an SSE connect still waiting for its endpoint.
    if (shared->building != nullptr) shared->building->close();
    lock.unlock();
    give_up.cancel();
    QLOG_WARN("qorva_mcp::manager", "[mcp] connect timed out — skipping server", {{"server", name}});
    return {name, std::unexpected(McpError::transport("connect to '" + name + "' timed out after " + detail::compact_duration(limit)))};
}

McpManager::~McpManager() = default;

// A server without a recorded flag counts as deferred.
bool McpManager::offered_deferred(std::string_view server) const {
    const auto it = m_deferred.find(server);
    return it == m_deferred.end() || it->second;
}

void McpManager::offer_deferred(std::string_view server, bool deferred) {
    m_deferred.insert_or_assign(std::string(server), deferred);
}

std::vector<std::string> McpManager::server_names() const {
    std::vector<std::string> out;
    for (const auto& [name, conn] : m_servers) out.push_back(name);
    return out;
}

// The pointers lead into each connection's own tool list, so they must not be kept across
// refresh_changed_tools or an insert that replaces the server. Servers with a missing or dead
// transport are left out.
std::vector<std::pair<std::string, const McpToolDef*>> McpManager::list_all_tools() const {
    std::vector<std::pair<std::string, const McpToolDef*>> out;
    for (const auto& [name, conn] : m_servers) {
        if (!conn.transport || !conn.transport->is_alive()) continue;
        for (const auto& tool : conn.tools) out.emplace_back(name, &tool);
    }
    return out;
}

// Counts servers, not entries: the break makes a server that lists the tool twice count once. A
// name on one live and one dead server counts as 1.
std::size_t McpManager::count_servers_with_tool(std::string_view tool) const {
    std::size_t count = 0;
    for (const auto& [name, conn] : m_servers) {
        if (!conn.transport || !conn.transport->is_alive()) continue;
        for (const auto& t : conn.tools) {
            if (t.name == tool) {
                ++count;
                break;
            }
        }
    }
    return count;
}

bool McpManager::is_server_alive(std::string_view server) const {
    const auto* conn = find(server);
    return conn != nullptr && conn->transport && conn->transport->is_alive();
}

// The entry stays in the manager, so find still returns it. What follows depends on the transport:
// a stdio server is dead for good, a streamable HTTP one still takes later calls. An unknown
// server is ignored.
void McpManager::close_server(std::string_view server) {
    auto* conn = find(server);
    if (conn == nullptr || !conn->transport) return;
    if (auto closed = conn->transport->close(); !closed) {
        QLOG_WARN("qorva_mcp::manager", "[mcp] close_server failed",
                  {{"server", std::string(server)}, {"error", closed.error().display()}});
    }
}

// Asks the flagged servers one after another on the calling thread and returns the names whose
// list was replaced. After a failed listing the old list stays in use.
std::vector<std::string> McpManager::refresh_changed_tools() {
    std::vector<std::string> refreshed;
    for (auto& [name, conn] : m_servers) {
        // The exchange comes last so that a dead server's flag is not used up, and it clears the
        // flag before the request: a notice arriving during the listing sets it again for the next
        // refresh. A connection with a live transport must carry a flag, since it is dereferenced
        // here.
        if (!conn.transport || !conn.transport->is_alive() || !conn.tools_changed->exchange(false)) continue;
        auto tools = list_server_tools(*conn.transport, name, [this] { return take_request_id(); });
        if (!tools) {
            QLOG_WARN("qorva_mcp::manager", "[mcp] listing changed tools failed",
                      {{"server", name}, {"error", tools.error().display()}});
            continue;
        }
        conn.tools = std::move(*tools);
        refreshed.push_back(name);
    }
    return refreshed;
}

// Closes the transports but keeps the entries. A failed close is reported and the loop goes on, so
// that one server does not keep the others open.
void McpManager::shutdown() {
    for (auto& [name, conn] : m_servers) {
        if (!conn.transport) continue;
        // A session the server keeps for us is ended there; the server may refuse, which
        // changes nothing here.
        if (auto* http = dynamic_cast<StreamableHttpTransport*>(conn.transport.get())) http->end_session();
        if (auto closed = conn.transport->close(); !closed) {
            qorva_base::write_standard_error("[mcp] Error closing '" + name + "': " + closed.error().display() + "\n");
        }
    }
}

std::expected<std::vector<McpResource>, McpError> McpManager::list_resources(std::string_view server) {
    McpServerConn* conn = find(server);
    if (conn == nullptr || !conn->transport) return std::unexpected(McpError::server_not_found(std::string(server)));
    auto response = conn->transport->send_request({"2.0", take_request_id(), "resources/list", std::nullopt});
    if (!response) return std::unexpected(response.error());
    if (!response->result || response->result->is_null())
        return std::unexpected(McpError::transport("No result in resources/list response"));
    auto listed = read_resources_list(*response->result);
    if (!listed) return std::unexpected(McpError::transport("Failed to parse resources/list: " + listed.error().display()));
    return std::move(listed->resources);
}

// Returns the first content item that has text: for a binary item followed by texts a and b, the
// result is a. An empty text counts as present; with no text at all the call fails.
std::expected<std::string, McpError> McpManager::read_resource(std::string_view server, std::string_view uri) {
    McpServerConn* conn = find(server);
    if (conn == nullptr || !conn->transport) return std::unexpected(McpError::server_not_found(std::string(server)));
    auto response = conn->transport->send_request(
        {"2.0", take_request_id(), "resources/read", Value{{"uri", std::string(uri)}}});
    if (!response) return std::unexpected(response.error());
    if (!response->result || response->result->is_null())
        return std::unexpected(McpError::transport("No result in resources/read response"));
    auto read = read_resources_read(*response->result);
    if (!read) return std::unexpected(McpError::transport("Failed to parse resources/read: " + read.error().display()));
    for (auto& content : read->contents) {
        if (content.text) return std::move(*content.text);
    }
    return std::unexpected(McpError::transport("No text content in resource '" + std::string(uri) + "'"));
}

McpServerConn* McpManager::find(std::string_view server) {
    auto it = m_servers.find(server);
    return it == m_servers.end() ? nullptr : &it->second;
}

const McpServerConn* McpManager::find(std::string_view server) const {
    auto it = m_servers.find(server);
    return it == m_servers.end() ? nullptr : &it->second;
}

// The key is copied first because moving conn takes its name along. A server already stored under
// that name is replaced, transport included.
void McpManager::insert(McpServerConn conn) {
    std::string key = conn.name;
    m_servers.insert_or_assign(std::move(key), std::move(conn));
}

// The attempts run side by side, so while threads can be started the wait is about one limit:
// three silent servers with a limit of 30 s take about 30 s, not 90. Servers that fail are logged
// and left out; the manager returned is not null but may be empty.
std::shared_ptr<McpManager> mcp_connect_all(const std::map<std::string, qorva_config::McpServerConfig>& servers,
                                            const ConnectOptions& options, std::chrono::milliseconds limit) {
    using Outcome = std::pair<std::string, std::expected<McpServerConn, McpError>>;
    // Sized before the threads start: each writes only the slot of its own index, so no lock is
    // needed, but the vector must not grow while they run.
    std::vector<std::optional<Outcome>> outcomes(servers.size());
    {
        std::vector<std::thread> attempts;
        std::size_t i = 0;
        for (const auto& [name, config] : servers) {
            // The index is captured by value because the loop goes on counting. What is captured
            // by reference outlives the threads, since they are joined before this block ends.
            auto attempt = [&outcomes, i, &name, &config, &options, limit] {
                outcomes[i] = mcp_connect_with_timeout(name, config, limit, options);
            };
            // Short of threads, the server is connected here, after the others started.
            if (auto started = qorva_base::start_thread(attempt)) {
                attempts.push_back(std::move(*started));
            } else {
                attempt();
            }
            ++i;
        }
        // After the joins each slot holds an outcome, which the dereference below relies on.
        for (auto& running : attempts) running.join();
    }
    auto manager = std::make_shared<McpManager>();
    for (auto& outcome : outcomes) {
        auto& [name, result] = *outcome;
        if (!result) {
            QLOG_WARN("mcp.manager", "failed to connect MCP server", {{"server", name}, {"error", result.error().display()}});
            continue;
        }
        qorva_base::write_standard_error("[mcp] Connected to '" + name + "': " + std::to_string(result->tools.size()) +
                     " tools, resources=" + (result->supports_resources ? "true" : "false") + "\n");
        manager->insert(std::move(*result));
    }
    return manager;
}

} // namespace qorva_mcp
