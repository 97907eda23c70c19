#include <qorva_mcp/transports/stdio.hpp>

#include <qorva_base/thread.hpp>

#include "client/duration_text.hpp"
#include "client/server_messages.hpp"

#include <qorva_base/log.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_runtime/process.hpp>
#include <qorva_runtime/server_env.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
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
    bool too_large = false; // its reply was over the line cap and was dropped
};

/// "8 MiB", or the bytes when the cap is not a whole number of MiB.
std::string size_text(std::size_t bytes) {
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
}

bool json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

/// Reads the digits of an unsigned id at `text[at]`; moves `at` past them.
std::optional<std::uint64_t> read_digits(std::string_view text, std::size_t& at) {
    const std::size_t start = at;
    std::uint64_t value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        if (at - start >= 19) return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(text[at] - '0');
        ++at;
    }
    return at == start ? std::nullopt : std::optional(value);
}

/// The id of a reply whose line was too long to read, from the first bytes of the line: the
/// members before the first one whose value is an object or an array (a reply that starts
/// `{"jsonrpc":"2.0","id":7,"result":{…`).
std::optional<std::uint64_t> leading_id(std::string_view head) {
    std::size_t at = 0;
    const auto blanks = [&] {
        while (at < head.size() && json_blank(head[at])) ++at;
    };
    const auto skip_string = [&]() -> std::optional<std::string_view> {
        if (at >= head.size() || head[at] != '"') return std::nullopt;
        const std::size_t start = ++at;
        while (at < head.size() && head[at] != '"') at += head[at] == '\\' ? 2 : 1;
        if (at >= head.size()) return std::nullopt;
        return head.substr(start, at++ - start);
    };
    blanks();
    if (at >= head.size() || head[at++] != '{') return std::nullopt;
    for (;;) {
        blanks();
        const auto key = skip_string();
        if (!key) return std::nullopt;
        blanks();
        if (at >= head.size() || head[at++] != ':') return std::nullopt;
        blanks();
        if (at >= head.size()) return std::nullopt;
        if (*key == "id") return read_digits(head, at);
        if (head[at] == '"') {
            if (!skip_string()) return std::nullopt;
        } else if (head[at] == '{' || head[at] == '[') {
            return std::nullopt;
        } else {
            while (at < head.size() && head[at] != ',' && head[at] != '}') ++at;
        }
        blanks();
        if (at >= head.size() || head[at++] != ',') return std::nullopt;
    }
}

/// The same from the last bytes of the line, for a reply written `…},"jsonrpc":"2.0","id":7}`:
/// the members after the last object or array value, read backwards.
std::optional<std::uint64_t> trailing_id(std::string_view tail) {
    std::size_t end = tail.size();
    const auto blanks = [&] {
        while (end > 0 && json_blank(tail[end - 1])) --end;
    };
    blanks();
    if (end == 0 || tail[--end] != '}') return std::nullopt;
    for (;;) {
        blanks();
        if (end == 0) return std::nullopt;
        std::optional<std::uint64_t> number;
        if (tail[end - 1] == '"') {
            --end;
            while (end > 0 && !(tail[end - 1] == '"' && (end < 2 || tail[end - 2] != '\\'))) --end;
            if (end == 0) return std::nullopt;
            --end;
        } else if (tail[end - 1] >= '0' && tail[end - 1] <= '9') {
            std::size_t start = end;
            while (start > 0 && tail[start - 1] >= '0' && tail[start - 1] <= '9') --start;
            std::size_t at = start;
            number = read_digits(tail, at);
            end = start;
        } else {
            return std::nullopt; // an object, an array or a literal: not looked into
        }
        blanks();
        if (end == 0 || tail[--end] != ':') return std::nullopt;
        blanks();
        if (end < 2 || tail[end - 1] != '"') return std::nullopt;
        const std::size_t key_end = --end;
        while (end > 0 && tail[end - 1] != '"') --end;
        if (end == 0) return std::nullopt;
        const std::string_view key = tail.substr(end, key_end - end);
        --end;
        if (key == "id") return number;
        blanks();
        if (end == 0 || tail[--end] != ',') return std::nullopt;
    }
}

/// A server's error output in the log, at debug level and bounded per server: the first lines
/// as they come, the last ones once the output ends, the others counted. Reader thread only.
class StderrLog {
public:
    static constexpr std::size_t kept_lines = 50;
    static constexpr std::size_t kept_line_bytes = 1000;

    void line(const std::string& server, std::string_view text) {
        ++m_seen;
        if (text.size() > kept_line_bytes) {
            text = text.substr(0, qorva_base::floor_char_boundary(text, kept_line_bytes));
        }
        if (m_seen <= kept_lines) {
            QLOG_DEBUG(kTarget, "[mcp stderr] " + std::string(text), {{"server", server}});
            return;
        }
        m_last.emplace_back(text);
        if (m_last.size() > kept_lines) m_last.pop_front();
    }

    void end(const std::string& server) {
        const std::size_t left_out = m_seen - std::min(m_seen, kept_lines) - m_last.size();
        if (left_out > 0) {
            QLOG_DEBUG(kTarget, "[mcp stderr] \u2026 " + std::to_string(left_out) + " lines not logged",
                       {{"server", server}});
        }
        for (const auto& text : m_last) QLOG_DEBUG(kTarget, "[mcp stderr] " + text, {{"server", server}});
        m_last.clear();
    }

private:
    std::size_t m_seen = 0;
    std::deque<std::string> m_last;
};

/// Error lines are read in pieces of at most this; longer ones are cut for the log anyway.
constexpr std::size_t stderr_piece_bytes = 64u << 10;

} // namespace

/// What the output readers share with the callers. Kept apart from the child handle, so that
/// the readers (which run on the child's monitor thread) never own the child.
struct Inbox {
    std::string label;
    std::size_t line_cap = stdio_line_cap;
    std::atomic<bool> alive{true};
    std::atomic<bool> reader_done{false};
    std::shared_ptr<ServerNotices> notices;
    /// Writes a line to the server off the reader thread (answers to the server's requests).
    std::function<void(std::string)> send_line;
    std::mutex mutex;
    std::unordered_map<std::uint64_t, std::shared_ptr<Slot>> pending;
    // Reader thread only: the head of an over-length line whose tail comes next.
    bool in_overlong = false;
    std::string overlong_head;
    StderrLog stderr_log;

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

    void on_raw_line(std::string_view bytes) {
        if (reader_done) return;
        if (in_overlong) {
            in_overlong = false;
            drop_overlong(bytes);
            return;
        }
        if (!bytes.empty() && bytes.size() >= line_cap && bytes.back() != '\n') {
            // The head of a line over the cap: the reader drops the rest and hands over its
            // last bytes next. Only what can hold the id is kept.
            in_overlong = true;
            overlong_head.assign(bytes.substr(0, std::min<std::size_t>(bytes.size(), 512)));
            return;
        }
        on_line(qorva_base::to_utf8_lossy(bytes));
    }

    /// A reply over the cap costs its call, not the server: the call it answers (told by the id
    /// at either end of the line, or the only call waiting) fails saying so.
    void drop_overlong(std::string_view tail) {
        std::optional<std::uint64_t> id = leading_id(overlong_head);
        if (!id) id = trailing_id(tail);
        // Only a JSON object can be a reply; other long output is dropped and costs no call.
        const std::string_view head = qorva_base::trim(overlong_head);
        const bool object = !head.empty() && head.front() == '{';
        std::shared_ptr<Slot> slot;
        {
            std::lock_guard lock(mutex);
            auto it = id ? pending.find(*id) : pending.end();
            if (it == pending.end() && object && pending.size() == 1) it = pending.begin();
            if (it != pending.end()) {
                slot = std::move(it->second);
                pending.erase(it);
            }
        }
        QLOG_WARN(kTarget, "[mcp] stdio line exceeded byte cap \u2014 dropped",
                  {{"server", label}, {"cap", line_cap}, {"matched_call", slot != nullptr}});
        if (!slot) return;
        std::lock_guard lock(slot->mutex);
        slot->too_large = true;
        slot->ready.notify_all();
    }

    void on_line(std::string_view line) {
        const std::string_view text = qorva_base::trim(line);
        if (text.empty()) return;
        if (auto message = detail::read_server_message(text)) {
            if (message->reply) {
                if (send_line) send_line(std::move(*message->reply));
            } else if (!message->method.empty() && notices) {
                notices->heard(message->method);
            }
            QLOG_DEBUG(kTarget, "[mcp] stdio server message", {{"server", label}, {"method", message->method}});
            return;
        }
        auto response = read_jsonrpc_response(text);
        if (!response) {
            QLOG_ERROR(kTarget, "[mcp] stdio server sent unparseable line",
                       {{"server", label}, {"error", response.error().display()},
                        {"line", std::string(text.substr(0, qorva_base::floor_char_boundary(text, 2000)))}});
            return;
        }
        if (!response->id) {
            QLOG_DEBUG(kTarget, "[mcp] stdio notification ignored (no id)", {{"server", label}});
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
        std::string_view text = line;
        while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
        if (text.empty()) return;
        stderr_log.line(label, text);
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
        return write_line(write_jsonrpc_request(record));
    }

    std::expected<void, McpError> write_line(std::string line) {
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

StdioTransport::StdioTransport(std::shared_ptr<State> state)
    : McpTransport(state->inbox->notices), m_state(std::move(state)) {}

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
    state->inbox->notices = std::make_shared<ServerNotices>();
    // Answers go out on a thread of their own: the reader must never wait on a server that is
    // itself waiting for its output to be read.
    std::weak_ptr<State> weak_state = state;
    state->inbox->send_line = [weak_state](std::string line) {
        qorva_base::start_thread_or_throw([weak_state, line = std::move(line)]() mutable {
            if (auto s = weak_state.lock(); s && s->inbox->alive) (void)s->write_line(std::move(line));
        }).detach();
    };
    builder.stdout_capped_lines(
        [inbox](std::string_view bytes) {
            if (auto box = inbox.lock()) box->on_raw_line(bytes);
        },
        options.line_cap,
        [inbox] {
            if (auto box = inbox.lock()) {
                if (!box->reader_done) QLOG_DEBUG(kTarget, "[mcp] stdio child stdout closed (EOF)", {{"server", box->label}});
                box->end_reader();
            }
        },
        qorva_runtime::ProcessBuilder::OverlongLine::SkipToNextLine);
    builder.stderr_lines(
        [inbox](std::string_view line) {
            if (auto box = inbox.lock()) box->on_stderr(line);
        },
        stderr_piece_bytes,
        [inbox] {
            if (auto box = inbox.lock()) box->stderr_log.end(box->label);
        });
    // The server is gone when its process is, even while a process it started still holds its
    // output open: the calls waiting on it fail now.
    builder.on_exit([inbox] {
        if (auto box = inbox.lock()) {
            if (!box->reader_done) QLOG_DEBUG(kTarget, "[mcp] stdio server process exited", {{"server", box->label}});
            box->end_reader();
        }
    });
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
    const bool answered = slot->ready.wait_for(
        lock, s.request_timeout, [&] { return slot->response || slot->closed || slot->cancelled || slot->too_large; });
    if (slot->too_large) {
        return std::unexpected(McpError::transport("Result too large: the server's reply exceeded the " +
                                                   size_text(s.inbox->line_cap) + " line limit and was dropped"));
    }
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
