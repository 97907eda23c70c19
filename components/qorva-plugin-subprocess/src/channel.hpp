#pragma once
// What the subprocess runner and the MCP bridge share about one started child: the table of
// requests waiting for their reply, the child's standard input behind its writer lock, the
// reader of its standard output (run on the child's monitor thread), and one request's
// exchange under its deadline.

#include <qorva_plugin_subprocess/runner.hpp>

#include <qorva_base/log.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_runtime/cancel.hpp>
#include <qorva_runtime/channel.hpp>
#include <qorva_runtime/process.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace qorva_plugin_subprocess::detail {

/// The program a manifest names, checked as both runtimes check it: the [runtime.subprocess]
/// table with its binary_path ("plugin {}: {kind}manifest is missing
/// [runtime.subprocess].binary_path"), a manifest path with a parent, check_spawn_path.
[[nodiscard]] std::expected<std::filesystem::path, SubprocessError>
manifest_program(const qorva_plugin_api::PluginSpec& manifest, const std::filesystem::path& manifest_path,
                 const std::optional<std::filesystem::path>& verified, std::string_view kind);

/// A child that could not be started: SpawnFailed with the system's text.
[[nodiscard]] SubprocessError spawn_error(const qorva_runtime::ProcessError& error);

/// Requests waiting for their reply, by id. The lock is held only to insert, take or clear.
template <class Reply>
class ReplySlots {
public:
    /// Files a fresh slot under `id` (replacing one filed before) and returns its receiving end.
    qorva_runtime::OneshotReceiver<Reply> insert(std::uint64_t id) {
        auto [sender, receiver] = qorva_runtime::oneshot_channel<Reply>();
        std::lock_guard lock(m_mutex);
        m_slots.insert_or_assign(id, std::move(sender));
        return std::move(receiver);
    }
    /// Hands `reply` to the request waiting under `id`; false when none waits (a request that
    /// gave up in the meantime drops the reply silently).
    bool deliver(std::uint64_t id, Reply reply) {
        qorva_runtime::OneshotSender<Reply> sender;
        {
            std::lock_guard lock(m_mutex);
            auto it = m_slots.find(id);
            if (it == m_slots.end()) return false;
            sender = std::move(it->second);
            m_slots.erase(it);
        }
        (void)sender.send(std::move(reply));
        return true;
    }
    void remove(std::uint64_t id) {
        qorva_runtime::OneshotSender<Reply> dropped;
        std::lock_guard lock(m_mutex);
        if (auto it = m_slots.find(id); it != m_slots.end()) {
            dropped = std::move(it->second);
            m_slots.erase(it);
        }
    }
    /// Ends every waiting request: each sees its slot closed.
    void clear() {
        std::unordered_map<std::uint64_t, qorva_runtime::OneshotSender<Reply>> dropped;
        std::lock_guard lock(m_mutex);
        dropped.swap(m_slots);
    }

private:
    std::mutex m_mutex;
    std::unordered_map<std::uint64_t, qorva_runtime::OneshotSender<Reply>> m_slots;
};

/// The child's standard input behind the writer lock, which is held for one whole line.
class ChildInput {
public:
    explicit ChildInput(qorva_runtime::ProcessStdin* stdin_writer) : m_stdin(stdin_writer) {}

    /// Writes `line` (which ends with its line feed) before `deadline` (the lock wait counts). A write cut off
    /// by the deadline may have left part of the line in the pipe, so the input is closed then
    /// and later writes fail as on a closed pipe. `on_failure` runs while the lock is still held.
    std::expected<void, SubprocessError> write_line(std::string_view line, std::chrono::steady_clock::time_point deadline,
                                                    const std::function<void()>& on_failure = {}) {
        std::unique_lock lock(m_mutex, deadline);
        if (!lock.owns_lock()) {
            if (on_failure) on_failure();
            return std::unexpected(SubprocessError::timeout());
        }
        if (m_stdin == nullptr) {
            if (on_failure) on_failure();
            return std::unexpected(SubprocessError::broken_pipe());
        }
        auto written = m_stdin->write_until(line, deadline, qorva_runtime::CancelToken::never());
        if (written) return {};
        if (written.error().kind() == qorva_runtime::ProcessError::Kind::TimedOut) m_stdin->close();
        if (on_failure) on_failure();
        return std::unexpected(SubprocessError::from_write_error(written.error()));
    }

    /// Takes the lock (waiting for a write in progress) and runs `action` under it.
    template <class F>
    void locked(F&& action) {
        std::lock_guard lock(m_mutex);
        action();
    }

private:
    std::timed_mutex m_mutex;
    qorva_runtime::ProcessStdin* m_stdin;
};

/// The texts and the parser that one protocol's reader uses.
template <class Reply>
struct ReaderProtocol {
    std::string_view target;
    std::string_view closed;      ///< debug, field binary
    std::string_view over_length; ///< error, fields binary, cap_bytes
    std::string_view unparseable; ///< error, fields error, line
    std::string_view unknown_id;  ///< warn, field id
    std::string_view no_id;       ///< debug, field line; empty when every reply has an id
    /// The reply and its id (none for a message without one), or the reader's error text.
    std::function<std::expected<std::pair<std::optional<std::uint64_t>, Reply>, std::string>(std::string_view)> parse;
};

/// Reads one child's standard output, line by line, on the child's monitor thread; stops at the
/// end of the output or at an over-length line, and then ends every request still waiting.
template <class Reply>
class LineReader {
public:
    LineReader(const ReaderProtocol<Reply>* protocol, std::shared_ptr<ReplySlots<Reply>> slots, std::string label)
        : m_protocol(protocol), m_slots(std::move(slots)), m_label(std::move(label)) {}

    void on_line(std::string_view bytes) {
        if (m_stopped) return;
        if (bytes.size() >= line_cap_bytes && bytes.back() != '\n') {
            QLOG_ERROR(m_protocol->target, m_protocol->over_length,
                       {{"binary", m_label}, {"cap_bytes", line_cap_bytes}});
            stop();
            return;
        }
        std::string text = qorva_base::to_utf8_lossy(bytes);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        if (text.empty()) return;
        auto parsed = m_protocol->parse(text);
        if (!parsed) {
            QLOG_ERROR(m_protocol->target, m_protocol->unparseable, {{"error", parsed.error()}, {"line", text}});
            return;
        }
        auto& [id, reply] = *parsed;
        if (!id) {
            QLOG_DEBUG(m_protocol->target, m_protocol->no_id, {{"line", text}});
            return;
        }
        if (!m_slots->deliver(*id, std::move(reply))) {
            QLOG_WARN(m_protocol->target, m_protocol->unknown_id, {{"id", *id}});
        }
    }

    void on_end() {
        if (m_stopped) return;
        QLOG_DEBUG(m_protocol->target, m_protocol->closed, {{"binary", m_label}});
        stop();
    }

private:
    void stop() {
        m_stopped = true;
        m_slots->clear();
    }

    const ReaderProtocol<Reply>* m_protocol;
    std::shared_ptr<ReplySlots<Reply>> m_slots;
    std::string m_label;
    bool m_stopped = false; // touched by the monitor thread only
};

/// The reader installed as the builder's standard output.
template <class Reply>
void read_stdout_with(qorva_runtime::ProcessBuilder& builder, const ReaderProtocol<Reply>* protocol,
                      std::shared_ptr<ReplySlots<Reply>> slots, std::string label) {
    auto reader = std::make_shared<LineReader<Reply>>(protocol, std::move(slots), std::move(label));
    builder.stdout_capped_lines([reader](std::string_view bytes) { reader->on_line(bytes); }, line_cap_bytes,
                                [reader] { reader->on_end(); });
}

/// One request: its slot filed before a byte is written, the line written under the writer
/// lock, then the wait for the reply, all before `deadline`.
template <class Reply>
std::expected<Reply, SubprocessError> exchange(ChildInput& input, ReplySlots<Reply>& slots, std::uint64_t id,
                                               std::string_view line,
                                               std::chrono::steady_clock::time_point deadline) {
    auto receiver = slots.insert(id);
    auto written = input.write_line(line, deadline, [&] { slots.remove(id); });
    if (!written) return std::unexpected(written.error());
    auto reply = receiver.recv_until(deadline, qorva_runtime::CancelToken::never());
    if (reply) return std::move(*reply);
    if (reply.error().kind() == qorva_runtime::RecvError::Kind::TimedOut) {
        slots.remove(id);
        return std::unexpected(SubprocessError::timeout());
    }
    return std::unexpected(SubprocessError::worker_terminated());
}

} // namespace qorva_plugin_subprocess::detail
