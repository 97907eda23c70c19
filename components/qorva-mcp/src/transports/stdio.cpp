#include <qorva_mcp/transports/stdio.hpp>

#include "client/duration_text.hpp"

#include <qorva_base/log.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_runtime/process.hpp>
#include <qorva_runtime/server_env.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace qorva_mcp {

namespace {

constexpr const char* kTarget = "qorva_mcp::transport::stdio";

/// One request waiting for its reply.
struct Slot {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<JsonRpcResponse> response;
    bool closed = false;
    bool cancelled = false; // the caller gave up waiting
};

} // namespace

/// What the output readers share with the callers. Kept apart from the child handle, so that
/// the readers (which run on the child's monitor thread) never own the child.
struct Inbox {
    std::string label;
    std::size_t line_cap = stdio_line_cap;
    std::atomic<bool> alive{true};
    std::atomic<bool> reader_done{false};
    std::atomic<bool> stderr_done{false};
    std::mutex mutex;
    std::unordered_map<std::uint64_t, std::shared_ptr<Slot>> pending;

    void release_all() {
        std::unordered_map<std::uint64_t, std::shared_ptr<Slot>> waiting;
        {
            std::lock_guard lock(mutex);
            waiting.swap(pending);
        }
        for (auto& [id, slot] : waiting) {
            std::lock_guard lock(slot->mutex);
            slot->closed = true;
            slot->ready.notify_all();
        }
    }

    void end_reader() {
        alive = false;
        reader_done = true;
        release_all();
    }

    void on_line(std::string_view line) {
        if (reader_done) return;
        if (line.size() >= line_cap) {
            QLOG_ERROR(kTarget, "[mcp] stdio line exceeded byte cap — marking transport dead",
                       {{"server", label}, {"cap", line_cap}});
            end_reader();
            return;
        }
        const std::string_view text = qorva_base::trim(line);
        if (text.empty()) return;
        auto response = read_jsonrpc_response(text);
        if (!response) {
            QLOG_ERROR(kTarget, "[mcp] stdio server sent unparseable line",
                       {{"server", label}, {"error", response.error().display()}, {"line", std::string(text)}});
            return;
        }
        if (!response->id) {
            QLOG_DEBUG(kTarget, "[mcp] stdio notification ignored (no id)", {{"server", label}, {"line", std::string(text)}});
            return;
        }
        std::shared_ptr<Slot> slot;
        {
            std::lock_guard lock(mutex);
            if (auto it = pending.find(*response->id); it != pending.end()) {
                slot = std::move(it->second);
                pending.erase(it);
            }
        }
        if (!slot) {
            QLOG_WARN(kTarget, "[mcp] stdio response for unknown id (dropping)", {{"server", label}, {"id", *response->id}});
            return;
        }
        std::lock_guard lock(slot->mutex);
        slot->response = std::move(*response);
        slot->ready.notify_all();
    }

    void on_stderr(std::string_view line) {
        if (stderr_done) return;
        if (line.size() >= line_cap) {
            QLOG_WARN(kTarget, "[mcp stderr] line exceeded byte cap — stopping stderr drain",
                      {{"server", label}, {"cap", line_cap}});
            stderr_done = true;
            return;
        }
        std::string_view text = line;
        while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
        if (text.empty()) return;
        QLOG_WARN(kTarget, "[mcp stderr] " + std::string(text), {{"server", label}});
    }
};

struct StdioTransport::State {
    std::shared_ptr<Inbox> inbox;
    std::chrono::milliseconds request_timeout{};
    std::atomic<std::uint64_t> next_id{1};
    std::mutex write_mutex;   // held for one whole message
    std::mutex child_mutex;   // held for a kill, or a kill and wait
    std::optional<qorva_runtime::Process> child;
    qorva_runtime::ProcessStdin* input = nullptr;
    bool reaped = false;
    int pid = -1;

    void mark_dead() {
        inbox->alive = false;
        std::lock_guard lock(child_mutex);
        if (child && !reaped) child->kill();
    }

    std::expected<void, McpError> write_message(const JsonRpcRequest& record) {
        std::string line = write_jsonrpc_request(record);
        line += '\n';
        std::lock_guard lock(write_mutex);
        if (input == nullptr) return std::unexpected(McpError::transport("Write to stdin failed: stdin is closed"));
        auto written = input->write(line, qorva_runtime::CancelToken::never());
        if (!written) {
            return std::unexpected(McpError::transport("Write to stdin failed: " + written.error().display()));
        }
        return {};
    }
};

StdioTransport::StdioTransport(std::shared_ptr<State> state) : m_state(std::move(state)) {}

StdioTransport::~StdioTransport() = default; // the child's group dies with its handle

std::expected<std::unique_ptr<StdioTransport>, McpError>
StdioTransport::spawn(const std::string& command, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env, Options options) {
    auto state = std::make_shared<State>();
    state->inbox = std::make_shared<Inbox>();
    state->inbox->label = command;
    state->inbox->line_cap = options.line_cap;
    state->request_timeout = options.request_timeout;

    qorva_runtime::ProcessBuilder builder(command);
    builder.args(args);
    qorva_runtime::pass_server_environment(builder);
    for (const auto& [name, value] : env) builder.env(name, value);
    builder.stdin_pipe();
    std::weak_ptr<Inbox> inbox = state->inbox;
    builder.stdout_lines(
        [inbox](std::string_view line) {
            if (auto box = inbox.lock()) box->on_line(line);
        },
        options.line_cap,
        [inbox] {
            if (auto box = inbox.lock()) {
                if (!box->reader_done) QLOG_DEBUG(kTarget, "[mcp] stdio child stdout closed (EOF)", {{"server", box->label}});
                box->end_reader();
            }
        });
    builder.stderr_lines(
        [inbox](std::string_view line) {
            if (auto box = inbox.lock()) box->on_stderr(line);
        },
        options.line_cap, {});
    auto child = builder.spawn();
    if (!child) {
        return std::unexpected(McpError::transport("Failed to spawn '" + command + "': " + child.error().display()));
    }
    state->pid = child->pid();
    state->child.emplace(std::move(*child));
    state->input = state->child->stdin_writer();
    if (state->input == nullptr) return std::unexpected(McpError::transport("Failed to capture child stdin"));
    return std::unique_ptr<StdioTransport>(new StdioTransport(std::move(state)));
}

std::expected<JsonRpcResponse, McpError> StdioTransport::send_request(const JsonRpcRequest& request) {
    return send_cancellable_request(request, qorva_runtime::CancelToken::never());
}

std::expected<JsonRpcResponse, McpError>
StdioTransport::send_cancellable_request(const JsonRpcRequest& request, const qorva_runtime::CancelToken& cancel) {
    State& s = *m_state;
    if (!s.inbox->alive) return std::unexpected(McpError::transport("MCP stdio server is no longer running"));
    if (cancel.is_cancelled()) return std::unexpected(McpError::transport("MCP request cancelled"));
    const std::uint64_t id = s.next_id.fetch_add(1);
    JsonRpcRequest copy = request;
    copy.id = id;
    auto slot = std::make_shared<Slot>();
    {
        std::lock_guard lock(s.inbox->mutex);
        if (s.inbox->reader_done) return std::unexpected(McpError::transport("MCP stdio server exited before responding"));
        s.inbox->pending[id] = slot;
    }
    auto remove = [&] {
        std::lock_guard lock(s.inbox->mutex);
        s.inbox->pending.erase(id);
    };
    if (auto written = s.write_message(copy); !written) {
        remove();
        s.mark_dead();
        return std::unexpected(written.error());
    }
    // The slot is shared with the callback, so that a cancellation racing the end of the wait
    // never touches a slot that is gone.
    auto registration = cancel.on_cancel_owned([slot] {
        std::lock_guard lock(slot->mutex);
        slot->cancelled = true;
        slot->ready.notify_all();
    });
    std::unique_lock lock(slot->mutex);
    if (cancel.is_cancelled()) slot->cancelled = true;
    const bool answered = slot->ready.wait_for(lock, s.request_timeout,
                                               [&] { return slot->response || slot->closed || slot->cancelled; });
    if (!slot->response && !slot->closed && slot->cancelled) {
        lock.unlock();
        remove();
        return std::unexpected(McpError::transport("MCP request cancelled"));
    }
    if (!answered) {
        lock.unlock();
        remove();
        s.mark_dead();
        return std::unexpected(McpError::transport("MCP request timed out after " + detail::compact_duration(s.request_timeout)));
    }
    if (!slot->response) {
        s.inbox->alive = false;
        return std::unexpected(McpError::transport("MCP stdio server exited before responding"));
    }
    JsonRpcResponse response = std::move(*slot->response);
    if (response.error) return std::unexpected(McpError::json_rpc(response.error->code, response.error->message));
    return response;
}

std::expected<void, McpError> StdioTransport::send_notification(const JsonRpcRequest& notification) {
    State& s = *m_state;
    if (!s.inbox->alive) return std::unexpected(McpError::transport("MCP stdio server is no longer running"));
    if (auto written = s.write_message(notification); !written) {
        s.mark_dead();
        return written;
    }
    return {};
}

std::expected<void, McpError> StdioTransport::close() {
    State& s = *m_state;
    s.inbox->alive = false;
    {
        std::lock_guard lock(s.child_mutex);
        if (s.child && !s.reaped) s.child->kill();
    }
    std::lock_guard write_lock(s.write_mutex);
    std::lock_guard lock(s.child_mutex);
    if (s.child && !s.reaped) {
        s.input = nullptr; // wait() closes the pipe
        [[maybe_unused]] auto ended = s.child->wait(qorva_runtime::CancelToken::never());
        s.reaped = true;
    }
    s.inbox->end_reader();
    return {};
}

bool StdioTransport::is_alive() const { return m_state->inbox->alive; }

int StdioTransport::pid() const { return m_state->pid; }

} // namespace qorva_mcp
