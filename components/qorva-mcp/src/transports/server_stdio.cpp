#include <qorva_mcp/transports/server_stdio.hpp>

#include <qorva_base/thread.hpp>

#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>

#include <nlohmann/json.hpp>

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qorva_mcp {

namespace {

constexpr std::size_t kBufferBytes = 8192;

/// Lines from a descriptor through an 8192-byte buffer; an over-long line is skipped to its end.
class LineReader {
public:
    LineReader(int fd, std::size_t max_line) : m_fd(fd), m_max(max_line) {}

    enum class Status { Line, TooLong, End, Failed };

    Status next(std::string& line) {
        line.clear();
        bool discarding = false;
        for (;;) {
            if (m_pos == m_len) {
                if (m_eof) {
                    if (discarding) return Status::TooLong;
                    return line.empty() ? Status::End : Status::Line;
                }
                const ssize_t n = ::read(m_fd, m_buffer, sizeof m_buffer);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    m_error = errno;
                    return Status::Failed;
                }
                m_pos = 0;
                m_len = static_cast<std::size_t>(n);
                if (n == 0) m_eof = true;
                continue;
            }
            const char* start = m_buffer + m_pos;
            const void* nl = std::memchr(start, '\n', m_len - m_pos);
            const std::size_t take =
                nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1 : m_len - m_pos;
            if (!discarding) {
                line.append(start, take);
                const std::size_t content = line.size() - (nl ? 1 : 0);
                if (content > m_max) {
                    discarding = true;
                    line.clear();
                    line.shrink_to_fit();
                }
            }
            m_pos += take;
            if (nl) return discarding ? Status::TooLong : Status::Line;
        }
    }

    [[nodiscard]] int error() const { return m_error; }

private:
    int m_fd;
    std::size_t m_max;
    char m_buffer[kBufferBytes];
    std::size_t m_pos = 0;
    std::size_t m_len = 0;
    bool m_eof = false;
    int m_error = 0;
};

std::expected<void, qorva_base::Error> write_line(int fd, std::string text) {
    text += '\n';
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(qorva_base::Error(std::strerror(errno)));
        }
        if (n == 0) return std::unexpected(qorva_base::Error("failed to write whole buffer"));
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

/// Tool calls at once; a further one waits for a place (the reading waits with it).
constexpr std::size_t kMaxCallsInFlight = 64;
/// How often the end of input looks whether the client still reads the answers.
constexpr std::chrono::milliseconds kClientCheck{100};

/// True when nobody reads `fd` any more (the reading end of its pipe or socket is closed).
bool reader_gone(int fd) {
    pollfd p{fd, 0, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    return (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

/// The replies of the loop and of the calls running beside it: one line each, whole, in the
/// order they are ready; the first write failure is kept and ends the loop.
class ReplyWriter {
public:
    explicit ReplyWriter(int fd) : m_fd(fd) {}

    void write(const ServerJsonRpcResponse& reply) {
        std::lock_guard lock(m_mutex);
        if (m_failure) return;
        if (auto written = write_line(m_fd, write_jsonrpc_response(reply)); !written) m_failure = written.error();
    }
    [[nodiscard]] std::optional<qorva_base::Error> failure() const {
        std::lock_guard lock(m_mutex);
        return m_failure;
    }

private:
    int m_fd;
    mutable std::mutex m_mutex;
    std::optional<qorva_base::Error> m_failure;
};

/// The tool calls running beside the reading loop, each on its own thread under one token that
/// the end of the client cancels.
class Calls {
public:
    Calls(const McpServer& server, ReplyWriter& writer) : m_server(server), m_writer(writer) {}
    Calls(const Calls&) = delete;
    Calls& operator=(const Calls&) = delete;
    ~Calls() {
        m_cancel.cancel();
        for (auto& [id, thread] : m_threads) thread.join();
    }

    void start(ServerJsonRpcRequest request) {
        std::vector<std::uint64_t> ended;
        {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [&] { return m_running < kMaxCallsInFlight; });
            ++m_running;
            ended.swap(m_ended);
        }
        // The threads of calls that have answered are joined as new ones start.
        for (const auto id : ended) {
            if (auto it = m_threads.find(id); it != m_threads.end()) {
                it->second.join();
                m_threads.erase(it);
            }
        }
        const std::uint64_t id = m_next_id++;
        m_threads.emplace(id, qorva_base::start_thread_or_throw([this, id, request = std::move(request)]() mutable {
            if (auto reply = mcp_handle_request(m_server, std::move(request), m_cancel)) m_writer.write(*reply);
            {
                std::lock_guard lock(m_mutex);
                --m_running;
                m_ended.push_back(id);
            }
            m_changed.notify_all();
        }));
    }

    /// Waits for every call; cancels them once nobody reads `output_fd` (the client is gone),
    /// and then says so.
    [[nodiscard]] bool finish(int output_fd) {
        std::unique_lock lock(m_mutex);
        while (m_running > 0) {
            if (!m_cancel.is_cancelled() && reader_gone(output_fd)) {
                lock.unlock();
                m_cancel.cancel();
                lock.lock();
                continue;
            }
            m_changed.wait_for(lock, kClientCheck);
        }
        return m_cancel.is_cancelled();
    }
    void cancel() { m_cancel.cancel(); }

private:
    const McpServer& m_server;
    ReplyWriter& m_writer;
    qorva_runtime::CancelToken m_cancel;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_running = 0;
    /// Touched by the loop's thread only; m_ended, under the mutex, by the calls too.
    std::map<std::uint64_t, std::thread> m_threads;
    std::vector<std::uint64_t> m_ended;
    std::uint64_t m_next_id = 0;
};

} // namespace

std::expected<void, qorva_base::Error> serve_stdio(const McpServer& server, int input_fd,
                                                   int output_fd, std::size_t max_line_bytes) {
    LineReader reader(input_fd, max_line_bytes);
    ReplyWriter writer(output_fd);
    Calls calls(server, writer);
    // A stream that ends in a failure: the calls are the client's no longer.
    const auto fail = [&](qorva_base::Error error) -> std::expected<void, qorva_base::Error> {
        calls.cancel();
        return std::unexpected(std::move(error));
    };
    std::string line;
    for (;;) {
        if (auto failure = writer.failure()) return fail(*failure);
        const auto status = reader.next(line);
        if (status == LineReader::Status::End) break;
        if (status == LineReader::Status::Failed) return fail(qorva_base::Error(std::strerror(reader.error())));
        if (status == LineReader::Status::TooLong) {
            writer.write(ServerJsonRpcResponse::parse_error("parse error: message exceeds 1 MiB cap"));
            continue;
        }
        if (!line.empty() && line.back() == '\n') line.pop_back();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!qorva_base::is_valid_utf8(line)) return fail(qorva_base::Error("stream did not contain valid UTF-8"));
        if (qorva_base::trim(line).empty()) continue;
        if (is_jsonrpc_batch(line)) {
            writer.write(batch_refusal());
            continue;
        }
        auto request = read_server_request(line);
        if (!request) {
            writer.write(ServerJsonRpcResponse::parse_error("parse error: " + request.error().display()));
            continue;
        }
        // A tool may take long: it runs beside the loop, which answers pings meanwhile.
        if (request->method == "tools/call" && request->jsonrpc == "2.0") {
            calls.start(std::move(*request));
            continue;
        }
        if (auto reply = mcp_handle_request(server, std::move(*request))) writer.write(*reply);
    }
    // The end of input: the answers still due go out, unless nobody reads them any more. A
    // client that went away whole ended the session: the answers it left are nobody's.
    if (calls.finish(output_fd)) return {};
    if (auto failure = writer.failure()) return std::unexpected(*failure);
    return {};
}

} // namespace qorva_mcp
