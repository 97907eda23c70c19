#include "http/h2.hpp"

#include <qorva_base/thread.hpp>

#include <qorva_server/connection.hpp>

#include <qorva_base/text.hpp>

#include <nghttp2/nghttp2.h>
#include <sodium.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qorva_server::http::detail {

namespace {

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
/// Body bytes of one stream waiting for the peer's window; a writer past it waits.
constexpr std::size_t kStreamBuffer = 64u << 10;
/// Frames made ready for the socket before the session is asked for more.
constexpr std::size_t kSendBuffer = 64u << 10;
/// How often streams whose requests stall are looked at, at the most.
constexpr int kSweepMillis = 1000;

/// True when the comma-separated list `list` holds `token` (compared without regard to case).
bool has_token(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        const auto comma = list.find(',');
        if (qorva_base::eq_ignore_ascii_case(qorva_base::trim(list.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

/// Fields that belong to one HTTP/1.1 connection and have no place in an HTTP/2 answer.
bool connection_specific(std::string_view lower_name) {
    return lower_name == "connection" || lower_name == "keep-alive" || lower_name == "proxy-connection" ||
           lower_name == "transfer-encoding" || lower_name == "upgrade";
}

struct Stream {
    std::int32_t id = 0;
    Request request;
    std::string authority;
    std::size_t head_bytes = 0;
    bool head_over = false;
    bool dispatched = false;
    bool request_done = false; // the peer has ended its side
    std::chrono::steady_clock::time_point last_received;

    // Shared with the stream's handler, under Session::m_mutex.
    std::string out;
    std::size_t out_start = 0;
    bool out_end = false;  // the whole body is in `out`
    bool deferred = false; // the session waits for `out` to get bytes
    bool closed = false;   // reset, finished or the connection is gone
    std::condition_variable space;
};

/// A stream whose handler is to run.
struct Job {
    std::shared_ptr<Stream> stream;
    bool admitted = true;
};

class Session;

class StreamWriter final : public ChunkWriter {
public:
    StreamWriter(Session& session, Stream& stream) : m_session(session), m_stream(stream) {}
    bool write(std::string_view bytes) override;
    [[nodiscard]] bool peer_gone() const override;

private:
    Session& m_session;
    Stream& m_stream;
};

/// One HTTP/2 connection. The nghttp2 session and everything of the streams is kept under
/// `m_mutex`, which every nghttp2 call holds (so its callbacks run under it). Handlers run on a
/// pool of threads that the connection keeps while it has work for them, and they send their
/// own frames: whichever thread has made frames ready takes the socket and writes what the
/// session has, so that a frame leaves without a hop to the connection's thread. The
/// connection's thread reads, and writes only when the socket was full.
class Session {
public:
    Session(Connection& conn, const Handler& handler, const HeadCheck& head_check, const ServerLimits& limits,
            StreamBudget* budget)
        : m_conn(conn), m_handler(handler), m_head_check(head_check), m_limits(limits), m_budget(budget),
          m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Session() {
        if (m_session) nghttp2_session_del(m_session);
        if (m_wake >= 0) ::close(m_wake);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void run(std::string received, std::optional<Request> upgraded, std::string_view settings);

    // Called from handler threads.
    bool write(Stream& stream, std::string_view bytes);
    bool gone(const Stream& stream) {
        std::lock_guard lock(m_mutex);
        return stream.closed;
    }

private:
    using Lock = std::unique_lock<std::mutex>;

    bool start(std::optional<Request>& upgraded, std::string_view settings);
    void loop();
    void end();
    /// Hands what the session has ready to the socket, unless another thread is at it (which
    /// then sends this too). `lock` is held on entry and on return, released while writing.
    void drain(Lock& lock);
    /// Ends the connection's `poll` early.
    void wake() const;
    void sweep(std::chrono::steady_clock::time_point now);
    /// Joins the pool threads that left for want of work.
    void reap();
    /// True when no request of the connection is being answered: it only waits on its client.
    [[nodiscard]] bool quiet() const;

    void headers_done(const std::shared_ptr<Stream>& stream);
    void dispatch(const std::shared_ptr<Stream>& stream);
    void worker(std::uint64_t self);
    void work(const Job& job);
    /// Answers on the connection's thread without running the handler.
    void answer_now(const std::shared_ptr<Stream>& stream, std::uint16_t status, std::string_view text);
    void answer_now(const std::shared_ptr<Stream>& stream, Response response);
    void submit(const std::shared_ptr<Stream>& stream, std::uint16_t status, const Headers& headers,
                std::optional<std::size_t> length, bool with_body);

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* self);
    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t flags, void* self);
    static int on_data_chunk(nghttp2_session*, std::uint8_t flags, std::int32_t id, const std::uint8_t* data,
                             std::size_t len, void* self);
    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* self);
    static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* self);
    static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t error, void* self);
    static ssize_t read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void* self);

    std::shared_ptr<Stream> find(std::int32_t id) const {
        const auto it = m_streams.find(id);
        return it == m_streams.end() ? nullptr : it->second;
    }

    Connection& m_conn;
    const Handler& m_handler;
    const HeadCheck& m_head_check;
    const ServerLimits& m_limits;
    StreamBudget* m_budget;
    int m_wake;

    std::mutex m_mutex;
    // Everything below is under m_mutex.
    nghttp2_session* m_session = nullptr;
    std::map<std::int32_t, std::shared_ptr<Stream>> m_streams;
    std::string m_send;
    std::size_t m_send_start = 0;
    bool m_sending = false; // a thread is writing `m_send` to the socket
    bool m_blocked = false; // the socket was full: the connection's thread waits until it drains
    bool m_failed = false;  // the session or the socket failed: the connection ends
    bool m_ended = false;
    /// The last HEADERS or DATA received, stream closed or answer given: PING, SETTINGS and
    /// other connection frames do not keep an idle connection open.
    std::chrono::steady_clock::time_point m_last_activity = std::chrono::steady_clock::now();

    // The handlers' pool, at most `max_concurrent_streams` threads.
    std::condition_variable m_work;
    std::deque<Job> m_jobs;
    std::map<std::uint64_t, std::thread> m_pool;
    std::vector<std::thread> m_left; // threads that left, to be joined
    std::uint64_t m_next_worker = 0;
    std::size_t m_idle = 0; // pool threads waiting for a job
    std::size_t m_finishing = 0; // pool threads whose answer is out, on their way back for a job
    std::size_t m_busy = 0; // jobs queued or running
};

/// How long a pool thread without a job stays for the next stream.
constexpr auto kWorkerIdle = std::chrono::seconds(5);

bool StreamWriter::write(std::string_view bytes) { return m_session.write(m_stream, bytes); }
bool StreamWriter::peer_gone() const { return m_session.gone(m_stream); }

bool Session::write(Stream& stream, std::string_view bytes) {
    Lock lock(m_mutex);
    if (stream.closed) return false;
    if (bytes.empty()) return true;
    // Back-pressure: a writer waits while the stream's bytes wait for the peer's window, so a
    // slow reader costs at most one buffer per stream.
    stream.space.wait(lock, [&] {
        const std::size_t waiting = stream.out.size() - stream.out_start;
        return stream.closed || waiting == 0 || waiting + bytes.size() <= kStreamBuffer;
    });
    if (stream.closed) return false;
    stream.out.append(bytes);
    if (stream.deferred) {
        stream.deferred = false;
        nghttp2_session_resume_data(m_session, stream.id);
    }
    drain(lock);
    return true;
}

void Session::wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(m_wake, &one, sizeof one);
}

void Session::drain(Lock& lock) {
    if (m_sending || m_ended || m_failed) return;
    m_sending = true;
    const int fd = m_conn.native_handle();
    for (;;) {
        while (m_send.size() - m_send_start < kSendBuffer) {
            const std::uint8_t* data = nullptr;
            const ssize_t n = nghttp2_session_mem_send(m_session, &data);
            if (n < 0) {
                m_failed = true;
                break;
            }
            if (n == 0) break;
            if (m_send_start > 0 && m_send_start == m_send.size()) {
                m_send.clear();
                m_send_start = 0;
            }
            m_send.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        }
        if (m_send_start == m_send.size()) break;
        // Only the thread that set `m_sending` touches `m_send`, so it can be written unlocked;
        // what other threads make ready meanwhile waits in the session for the next round.
        const char* bytes = m_send.data() + m_send_start;
        const std::size_t size = m_send.size() - m_send_start;
        lock.unlock();
        const ssize_t sent = ::send(fd, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        const int error = errno;
        lock.lock();
        if (sent < 0) {
            if (error == EINTR) continue;
            if (error == EAGAIN || error == EWOULDBLOCK) {
                m_blocked = true;
            } else {
                m_failed = true;
            }
            break;
        }
        m_send_start += static_cast<std::size_t>(sent);
        if (m_send_start == m_send.size()) {
            m_send.clear();
            m_send_start = 0;
        }
    }
    m_sending = false;
    if (m_blocked || m_failed) wake();
}

void Session::run(std::string received, std::optional<Request> upgraded, std::string_view settings) {
    bool serving = false;
    if (m_wake >= 0) {
        Lock lock(m_mutex);
        if (start(upgraded, settings)) {
            const auto used = nghttp2_session_mem_recv(m_session, reinterpret_cast<const std::uint8_t*>(received.data()),
                                                       received.size());
            serving = used >= 0;
        }
    }
    if (serving) loop();
    end();
}

bool Session::start(std::optional<Request>& upgraded, std::string_view settings) {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Session::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &Session::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Session::on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Session::on_frame_recv);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Session::on_frame_send);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Session::on_stream_close);
    const int made = nghttp2_session_server_new(&m_session, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    if (made != 0) return false;

    const nghttp2_settings_entry entries[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, static_cast<std::uint32_t>(m_limits.max_concurrent_streams)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(m_limits.max_header_bytes)},
    };
    if (nghttp2_submit_settings(m_session, NGHTTP2_FLAG_NONE, entries, std::size(entries)) != 0) return false;

    if (upgraded) {
        const bool head = upgraded->method == "HEAD";
        if (nghttp2_session_upgrade2(m_session, reinterpret_cast<const std::uint8_t*>(settings.data()),
                                     settings.size(), head ? 1 : 0, nullptr) != 0) {
            return false;
        }
        auto stream = std::make_shared<Stream>();
        stream->id = 1;
        stream->request = std::move(*upgraded);
        stream->request_done = true;
        stream->last_received = std::chrono::steady_clock::now();
        m_streams.emplace(1, stream);
        dispatch(stream);
    }
    return true;
}

void Session::sweep(std::chrono::steady_clock::time_point now) {
    // A request that stops arriving half-way is refused after the idle time, as on HTTP/1.1.
    std::vector<std::shared_ptr<Stream>> stalled;
    for (const auto& [id, stream] : m_streams) {
        if (!stream->dispatched && !stream->request_done && now - stream->last_received > m_limits.idle_timeout)
            stalled.push_back(stream);
    }
    for (const auto& stream : stalled) answer_now(stream, 408, "request body not received in time");
}

bool Session::quiet() const {
    if (m_busy > 0) return false;
    return std::none_of(m_streams.begin(), m_streams.end(), [](const auto& entry) { return entry.second->dispatched; });
}

void Session::reap() {
    std::vector<std::thread> left;
    {
        std::lock_guard lock(m_mutex);
        left.swap(m_left);
    }
    for (auto& thread : left) thread.join();
}

void Session::loop() {
    const int fd = m_conn.native_handle();
    std::vector<char> buffer(16u << 10);
    for (;;) {
        reap();
        int timeout = kSweepMillis;
        bool waiting_to_send = false;
        {
            Lock lock(m_mutex);
            m_blocked = false;
            drain(lock);
            if (m_failed) return;
            // A connection none of whose requests is being answered gives its place back.
            m_conn.set_idle(quiet());
            // A socket that another thread is writing to is left to it; it wakes this one
            // when the socket fills.
            waiting_to_send = m_blocked && !m_sending;
            if (!nghttp2_session_want_read(m_session) && !nghttp2_session_want_write(m_session) && !m_sending &&
                m_send_start == m_send.size())
                return;

            const auto now = std::chrono::steady_clock::now();
            sweep(now);
            if (m_streams.empty() && m_busy == 0) {
                // No stream: the connection is idle, and ends after the idle time as on HTTP/1.1.
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    m_last_activity + m_limits.idle_timeout - now);
                if (left.count() <= 0) {
                    nghttp2_session_terminate_session(m_session, NGHTTP2_NO_ERROR);
                    for (int round = 0; round < 1000; ++round) {
                        m_blocked = false;
                        drain(lock);
                        if (m_failed || !m_blocked) break;
                        lock.unlock();
                        pollfd p{fd, POLLOUT, 0};
                        const int ready = ::poll(&p, 1, 1000);
                        lock.lock();
                        if (ready <= 0) break;
                    }
                    return;
                }
                timeout = static_cast<int>(std::min<long long>(left.count(), kSweepMillis));
            }
        }
        pollfd fds[2] = {{fd, static_cast<short>(POLLIN | (waiting_to_send ? POLLOUT : 0)), 0},
                         {m_wake, POLLIN, 0}};
        if (::poll(fds, 2, timeout) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] auto n = ::read(m_wake, &count, sizeof count);
        }
        if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) return;
        if ((fds[0].revents & (POLLIN | POLLHUP)) != 0) {
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n == 0) return; // the peer is gone: nothing more can be answered
            if (n < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
            } else {
                Lock lock(m_mutex);
                if (nghttp2_session_mem_recv(m_session, reinterpret_cast<const std::uint8_t*>(buffer.data()),
                                             static_cast<std::size_t>(n)) < 0) {
                    drain(lock);
                    return;
                }
            }
        }
    }
}

void Session::end() {
    std::map<std::uint64_t, std::thread> pool;
    {
        std::lock_guard lock(m_mutex);
        m_ended = true;
        m_jobs.clear();
        for (auto& [id, stream] : m_streams) {
            stream->closed = true;
            stream->space.notify_all();
        }
        pool.swap(m_pool);
        m_work.notify_all();
    }
    // Handlers see their streams gone at their next write and return.
    for (auto& [id, thread] : pool) thread.join();
    reap();
    std::lock_guard lock(m_mutex);
    m_streams.clear();
}

void Session::headers_done(const std::shared_ptr<Stream>& stream) {
    Request& request = stream->request;
    // Handlers and guards read the host from a Host field, which HTTP/2 carries as :authority.
    if (!stream->authority.empty() && !request.header("host"))
        request.headers.insert(request.headers.begin(), {"host", stream->authority});
    const auto question = request.target.find('?');
    request.path = request.target.substr(0, question);
    if (question != std::string::npos) request.query = request.target.substr(question + 1);
    if (stream->head_over) return answer_now(stream, 431, "request header fields too large");
    if (m_head_check) {
        // Refused from its head alone: answered before any byte of its body is waited for.
        if (auto refusal = m_head_check(request)) return answer_now(stream, std::move(*refusal));
    }
    if (auto length = request.header("content-length")) {
        std::size_t declared = 0;
        const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), declared);
        if (ec == std::errc::result_out_of_range ||
            (ec == std::errc() && end == length->data() + length->size() && declared > m_limits.max_body_bytes)) {
            // A body announced past the limit is not waited for: the handler answers at once.
            request.body_over_limit = true;
            dispatch(stream);
        }
    }
}

void Session::dispatch(const std::shared_ptr<Stream>& stream) {
    if (stream->dispatched) return;
    stream->dispatched = true;
    m_conn.set_idle(false);
    bool admitted = true;
    if (m_budget && m_budget->active.fetch_add(1) >= m_limits.max_connections) {
        m_budget->active.fetch_sub(1);
        admitted = false;
    }
    m_jobs.push_back(Job{stream, admitted});
    ++m_busy;
    // A thread of the pool takes it; a new one only when none waits and the pool has room. A
    // thread whose answer has just gone out counts as waiting: it takes the next job without
    // sleeping, and a peer that sends its next stream as soon as it has the answer would
    // otherwise get a thread for every stream. Streams past the pool (their earlier handlers
    // still running after a reset) wait their turn.
    const std::size_t cap = std::max<std::size_t>(m_limits.max_concurrent_streams, 1);
    if (m_jobs.size() > m_idle + m_finishing && m_pool.size() < cap) {
        const std::uint64_t self = m_next_worker++;
        if (auto started = qorva_base::start_thread([this, self] { worker(self); })) {
            m_pool.emplace(self, std::move(*started));
        } else {
            if (m_pool.empty()) {
                m_jobs.pop_back();
                --m_busy;
                if (admitted && m_budget) m_budget->active.fetch_sub(1);
                answer_now(stream, 503, kNoThreadText);
                return;
            }
        }
    }
    m_work.notify_one();
}

void Session::worker(std::uint64_t self) {
    Lock lock(m_mutex);
    for (;;) {
        if (m_ended) return; // end() joins this thread
        if (m_jobs.empty()) {
            ++m_idle;
            const bool woken = m_work.wait_for(lock, kWorkerIdle, [&] { return m_ended || !m_jobs.empty(); });
            --m_idle;
            if (!woken) {
                // Unused for a while: the thread leaves, and the connection's thread joins it.
                auto it = m_pool.find(self);
                if (it != m_pool.end()) {
                    m_left.push_back(std::move(it->second));
                    m_pool.erase(it);
                }
                return;
            }
            continue;
        }
        Job job = std::move(m_jobs.front());
        m_jobs.pop_front();
        lock.unlock();
        work(job);
        job = {};
        lock.lock();
        --m_finishing;
        --m_busy;
        m_last_activity = std::chrono::steady_clock::now();
    }
}

void Session::work(const Job& job) {
    const std::shared_ptr<Stream>& stream = job.stream;
    const bool head = stream->request.method == "HEAD";
    Response response = job.admitted ? m_handler(stream->request)
                                     : Response::text(503, kTextPlain, "too many connections");
    const bool streamed = static_cast<bool>(response.stream);
    std::optional<std::size_t> length;
    {
        Lock lock(m_mutex);
        if (!streamed) {
            length = response.body.size();
            if (!head) stream->out = std::move(response.body);
            stream->out_end = true;
        }
        const bool with_body = !head && (streamed || *length > 0);
        // The last of the answer is handed over below: from here on the thread is as good as
        // waiting for the next job (`worker` takes the count back).
        if (!streamed || head) ++m_finishing;
        if (!m_ended) {
            submit(stream, response.status, response.headers, length, with_body);
            drain(lock);
        }
    }
    if (streamed && !head) {
        StreamWriter writer(*this, *stream);
        response.stream(writer);
        Lock lock(m_mutex);
        ++m_finishing;
        stream->out_end = true;
        if (stream->deferred && !stream->closed && !m_ended) {
            stream->deferred = false;
            nghttp2_session_resume_data(m_session, stream->id);
        }
        drain(lock);
    }
    if (job.admitted && m_budget) m_budget->active.fetch_sub(1);
}

void Session::answer_now(const std::shared_ptr<Stream>& stream, std::uint16_t status, std::string_view text) {
    answer_now(stream, Response::text(status, kTextPlain, std::string(text)));
}

void Session::answer_now(const std::shared_ptr<Stream>& stream, Response response) {
    stream->dispatched = true;
    m_last_activity = std::chrono::steady_clock::now();
    const bool head = stream->request.method == "HEAD";
    const std::size_t length = response.body.size();
    if (!head) stream->out = std::move(response.body);
    stream->out_end = true;
    submit(stream, response.status, response.headers, length, !head);
}

void Session::submit(const std::shared_ptr<Stream>& stream, std::uint16_t status, const Headers& headers,
                     std::optional<std::size_t> length, bool with_body) {
    if (find(stream->id) != stream) return; // reset by the peer before the answer was ready
    std::vector<std::pair<std::string, std::string>> fields;
    fields.reserve(headers.size() + 2);
    fields.emplace_back(":status", std::to_string(status));
    for (const auto& [name, value] : headers) {
        std::string lower = qorva_base::to_ascii_lowercase(name);
        if (connection_specific(lower) || lower == "content-length") continue;
        fields.emplace_back(std::move(lower), value);
    }
    if (length && status != 204 && status != 304 && status >= 200)
        fields.emplace_back("content-length", std::to_string(*length));
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    for (auto& [name, value] : fields) {
        nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                       name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    provider.source.ptr = stream.get();
    provider.read_callback = &Session::read_body;
    if (nghttp2_submit_response(m_session, stream->id, nva.data(), nva.size(), with_body ? &provider : nullptr) != 0)
        nghttp2_submit_rst_stream(m_session, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_INTERNAL_ERROR);
}

ssize_t Session::read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                           nghttp2_data_source* source, void*) {
    // Called from inside nghttp2, under m_mutex.
    auto& stream = *static_cast<Stream*>(source->ptr);
    const std::size_t waiting = stream.out.size() - stream.out_start;
    const std::size_t n = std::min(length, waiting);
    if (n > 0) {
        std::memcpy(buf, stream.out.data() + stream.out_start, n);
        stream.out_start += n;
        if (stream.out_start == stream.out.size()) {
            stream.out.clear();
            stream.out_start = 0;
        }
        stream.space.notify_all();
    }
    if (n == waiting && stream.out_end) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }
    if (n == 0) {
        stream.deferred = true;
        return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(n);
}

int Session::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* self) {
    auto& session = *static_cast<Session*>(self);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    session.m_last_activity = std::chrono::steady_clock::now();
    auto stream = std::make_shared<Stream>();
    stream->id = frame->hd.stream_id;
    stream->request.version = 20;
    stream->last_received = std::chrono::steady_clock::now();
    session.m_streams[stream->id] = std::move(stream);
    return 0;
}

int Session::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* self) {
    auto& session = *static_cast<Session*>(self);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto stream = session.find(frame->hd.stream_id);
    if (!stream || stream->head_over) return 0;
    // Counted as the same fields would take in an HTTP/1.1 head ("name: value\r\n").
    stream->head_bytes += namelen + valuelen + 4;
    if (stream->head_bytes > session.m_limits.max_header_bytes) {
        stream->head_over = true;
        stream->request.headers.clear();
        return 0;
    }
    const std::string_view key(reinterpret_cast<const char*>(name), namelen);
    std::string text(reinterpret_cast<const char*>(value), valuelen);
    if (key == ":method") {
        stream->request.method = std::move(text);
    } else if (key == ":path") {
        stream->request.target = std::move(text);
    } else if (key == ":authority") {
        stream->authority = std::move(text);
    } else if (!key.starts_with(':')) {
        stream->request.headers.emplace_back(std::string(key), std::move(text));
    }
    return 0;
}

int Session::on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                           void* self) {
    auto& session = *static_cast<Session*>(self);
    auto stream = session.find(id);
    if (!stream) return 0;
    stream->last_received = std::chrono::steady_clock::now();
    session.m_last_activity = stream->last_received;
    if (stream->dispatched) return 0; // answered already: the rest is not read
    Request& request = stream->request;
    if (request.body.size() + len > session.m_limits.max_body_bytes) {
        request.body.clear();
        request.body.shrink_to_fit();
        request.body_over_limit = true;
        session.dispatch(stream);
        return 0;
    }
    request.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
}

int Session::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* self) {
    auto& session = *static_cast<Session*>(self);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto stream = session.find(frame->hd.stream_id);
    if (!stream) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        session.headers_done(stream);
    }
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
        stream->request_done = true;
        session.dispatch(stream);
    }
    return 0;
}

int Session::on_frame_send(nghttp2_session* ng, const nghttp2_frame* frame, void* self) {
    auto& session = *static_cast<Session*>(self);
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
        return 0;
    }
    // Answered before the request's body ended (a body over the limit, a head refused): the
    // rest of the body is refused on this stream alone.
    auto stream = session.find(frame->hd.stream_id);
    if (stream && !stream->request_done)
        nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_NO_ERROR);
    return 0;
}

int Session::on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* self) {
    auto& session = *static_cast<Session*>(self);
    auto it = session.m_streams.find(id);
    if (it == session.m_streams.end()) return 0;
    it->second->closed = true;
    it->second->space.notify_all();
    session.m_streams.erase(it);
    session.m_last_activity = std::chrono::steady_clock::now();
    return 0;
}

} // namespace

std::optional<std::string> h2c_upgrade_settings(const Request& request) {
    if (request.version != 11 || request.body_over_limit) return std::nullopt;
    const auto upgrade = request.header("upgrade");
    const auto connection = request.header("connection");
    if (!upgrade || !connection || !has_token(*upgrade, "h2c") || !has_token(*connection, "upgrade"))
        return std::nullopt;
    std::optional<std::string_view> encoded;
    for (const auto& [name, value] : request.headers) {
        if (!qorva_base::eq_ignore_ascii_case(name, "http2-settings")) continue;
        if (encoded) return std::nullopt;
        encoded = value;
    }
    if (!encoded) return std::nullopt;
    std::string_view text = qorva_base::trim(*encoded);
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    if (sodium_init() < 0) return std::nullopt;
    std::string decoded(text.size(), '\0');
    std::size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(), text.data(), text.size(),
                          nullptr, &length, nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0) {
        return std::nullopt;
    }
    decoded.resize(length);
    // A settings payload is a whole number of six-byte entries.
    if (decoded.size() % 6 != 0) return std::nullopt;
    return decoded;
}

void serve_h2(Connection& conn, const Handler& handler, const HeadCheck& head_check, const ServerLimits& limits,
              StreamBudget* budget, std::string received, std::optional<Request> upgraded,
              std::string_view settings) {
    Session session(conn, handler, head_check, limits, budget);
    session.run(std::move(received), std::move(upgraded), settings);
}

} // namespace qorva_server::http::detail
