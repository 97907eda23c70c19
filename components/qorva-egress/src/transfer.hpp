#pragma once
// The libcurl engine behind EgressClient: one driver thread per client runs a curl multi handle
// with every transfer of that client (one connection pool, HTTP/2 multiplexing where offered);
// readers on other threads take each transfer's head and body chunks from its bounded queue.
//
// Life of a transfer: the sending thread configures it and hands it to the driver (`start`); the
// driver's callbacks publish the response head, then queue body chunks (pausing the transfer
// while the queue holds `stream_queue_chunks` chunks) and finally mark it done or failed. An
// abort (cancellation, a reader that goes away, a time-out) is requested from any thread and
// carried out on the driver thread, which removes the transfer from the multi handle, so an
// unfinished HTTP/1 connection is closed rather than reused.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <curl/curl.h>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <qorva_egress/error.hpp>
#include <qorva_egress/request.hpp>
#include <qorva_egress/url.hpp>
#include <qorva_egress/url_safety.hpp>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace qorva_egress::detail {

using Clock = std::chrono::steady_clock;

/// Why a transfer was stopped before libcurl finished it.
enum class AbortReason : int {
    None = 0,
    Cancelled,    // the caller's token
    Abandoned,    // the reader dropped the stream
    ReadTimeout,  // no data for the read time-out
    TotalTimeout, // the request's deadline passed
    TooLarge,     // the reader's body cap
    ClientClosed, // the client's driver shut down
    NoThread,     // the client's driver had no thread and none could start
};

/// Everything one hop needs on the wire.
struct HopSpec {
    std::string method;
    Url url;         // without user information
    Headers headers; // final: the client's defaults and the URL's credentials included
    std::shared_ptr<const std::string> body; // never null
    std::optional<std::chrono::milliseconds> connect_timeout;
    std::optional<std::chrono::milliseconds> read_timeout;
    std::optional<Clock::time_point> deadline;
    std::optional<std::chrono::milliseconds> total_timeout; // for the error text
    /// Pooled connections idle longer than this are not reused.
    std::optional<std::chrono::milliseconds> pool_idle_timeout;
    std::vector<std::string> resolve;                       // CURLOPT_RESOLVE entries for this hop
    /// Guarded hops: the only addresses the connection may have reached (checked before the
    /// request is sent), and no proxy. Unguarded when nullopt.
    std::optional<std::vector<IpAddress>> vetted;
    /// The path is sent as written, dot segments included.
    bool path_as_is = false;
};

/// The head of a response as the reader sees it.
struct ResponseHead {
    int status = 0;
    Headers headers;
};

class Transfer {
public:
    explicit Transfer(HopSpec spec);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    /// Creates and configures the easy handle; InvalidRequest/Io when libcurl refuses an option.
    [[nodiscard]] std::expected<void, EgressError> configure();

    [[nodiscard]] const HopSpec& spec() const { return m_spec; }

    // ---- reader side (any thread) ----

    /// Waits for the head; the error when the transfer failed first. Returns when an abort has
    /// been requested too (with the error that abort produces).
    [[nodiscard]] std::expected<ResponseHead, EgressError> wait_head();
    /// Waits for the next chunk: a chunk, nullopt at the end, or the error. `resume` is set when
    /// the driver must be asked to resume a paused transfer.
    [[nodiscard]] std::expected<std::optional<std::string>, EgressError> next_chunk(bool& resume);
    /// Records an abort reason (the first one wins) and wakes the reader. True when this call set
    /// it and the transfer had not finished yet (the driver must then remove it).
    bool request_abort(AbortReason reason);
    [[nodiscard]] bool finished() const;

    // ---- driver side (driver thread only) ----

    CURL* easy() const { return m_easy; }
    void on_added(Clock::time_point now);
    /// Finishes after libcurl reported `code` (CURLE_OK: the body is complete).
    void finish(CURLcode code);
    /// Finishes after an abort (`abort_reason()` must be set).
    void finish_aborted();
    void release_easy();
    [[nodiscard]] AbortReason abort_reason() const {
        return static_cast<AbortReason>(m_abort.load(std::memory_order_acquire));
    }
    /// The time-out that has run out at `now`, if any.
    [[nodiscard]] AbortReason timed_out(Clock::time_point now) const;
    /// The next instant at which `timed_out` may change; nullopt when none.
    [[nodiscard]] std::optional<Clock::time_point> next_deadline() const;
    /// The driver resumes a paused transfer.
    void resume(Clock::time_point now);

private:
    static std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* self);
    static int progress_callback(void* self, curl_off_t dltotal, curl_off_t dlnow,
                                 curl_off_t ultotal, curl_off_t ulnow);
    static int prereq_callback(void* self, char* primary_ip, char* local_ip, int primary_port,
                               int local_port);
    static curl_socket_t open_socket_callback(void* self, curlsocktype purpose, curl_sockaddr* address);
    [[nodiscard]] bool through_tunnel() const;
    std::size_t on_header(std::string_view line);
    std::size_t on_body(const char* data, std::size_t size);
    Headers take_incoming();
    [[nodiscard]] EgressError error_for(CURLcode code) const;
    [[nodiscard]] EgressError abort_error(AbortReason reason) const;

    HopSpec m_spec;
    CURL* m_easy = nullptr;
    curl_slist* m_header_list = nullptr;
    curl_slist* m_resolve_list = nullptr;
    char m_error_buffer[CURL_ERROR_SIZE] = {};

    // Driver thread only.
    Clock::time_point m_last_activity{};
    curl_off_t m_uploaded = 0;
    int m_status = 0;
    std::vector<HeaderField> m_incoming;
    bool m_head_published = false;
    std::optional<std::string> m_unvetted_address; // the connected address a guarded hop refused
    bool m_carries_secret = false;             // a header is marked sensitive: the peer is checked
    std::optional<std::string> m_foreign_peer; // why the connected peer was sent nothing
    int m_socket_errno = 0; // why the last socket could not be opened, if it could not

    std::atomic<int> m_abort{0};

    // Shared between driver and reader, under m_mutex.
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::optional<ResponseHead> m_head;
    std::deque<std::string> m_chunks;
    bool m_done = false;
    bool m_paused = false;
    bool m_resume_requested = false;
    std::optional<EgressError> m_error;
};

/// One client's curl multi handle and the thread that drives it. The thread starts with the
/// first transfer and leaves after a quiet spell with nothing to drive, so an idle client
/// holds no thread.
class Driver {
public:
    Driver();
    ~Driver();
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    /// Hands a configured transfer to the driver thread (started on first use).
    void start(std::shared_ptr<Transfer> transfer);
    /// Requests an abort; the driver removes the transfer at its next turn.
    void abort(const std::shared_ptr<Transfer>& transfer, AbortReason reason);
    /// Asks the driver to resume a transfer paused on a full queue.
    void resume(const std::shared_ptr<Transfer>& transfer);

private:
    enum class CommandKind { Add, Remove, Resume };
    struct Command {
        CommandKind kind;
        std::shared_ptr<Transfer> transfer;
    };

    void post(Command command);
    void run();
    void remove(CURL* easy, bool aborted);

    CURLM* m_multi = nullptr; ///< made by the first `post`, under `m_mutex`
    std::mutex m_mutex;
    std::vector<Command> m_commands;
    bool m_stopping = false;
    /// The thread ended after a quiet spell; the next command starts another.
    bool m_thread_left = false;
    std::thread m_thread;
    // Driver thread only.
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> m_active;
};

} // namespace qorva_egress::detail
