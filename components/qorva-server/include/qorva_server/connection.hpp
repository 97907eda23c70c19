#pragma once
// One accepted TCP connection, read through an 8192-byte buffer under a deadline.
//
//     qorva_server::Connection& conn = ...;           // handed to a Listener's handler
//     conn.set_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
//     std::string line;
//     if (conn.read_line(line, 8192) != qorva_server::ReadStatus::Ok) return;   // no reply
//     conn.write_all(head, body);
//     conn.finish();                                  // the reply survives unread request bytes
//
// Every read waits at most until the deadline; a read past it answers TimedOut. Writes are
// blocking and not bounded by the deadline. `finish` closes the way a server must when the peer
// may still be sending: it shuts down the sending side, then reads and discards what arrives (at
// most `linger_bytes` or `linger_time`) before closing, so the kernel does not answer unread bytes
// with a reset that would destroy the reply in flight.
//
// A handler that waits on its peer rather than works for it (an HTTP/2 connection with no
// request being answered, a request whose body is still coming, a lingering close) says so with
// `set_idle`: the listener then counts the connection among its idle ones, apart from those it
// serves, and shuts the one idle longest down when a new connection needs the room. Its reads
// then answer Closed.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qorva_server {

enum class ReadStatus {
    Ok,       ///< the bytes asked for (a line may lack its "\n" when the peer closed after it)
    Closed,   ///< the peer closed before sending any byte of what was asked (or mid-body)
    TimedOut, ///< the deadline passed
    TooLong,  ///< a line longer than the limit; the connection is not usable for more lines
    Failed,   ///< a socket error
};

class Connection {
public:
    /// Takes ownership of a connected socket descriptor.
    explicit Connection(int fd);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    /// Reads waiting past this point answer TimedOut. Default: no deadline.
    void set_deadline(std::chrono::steady_clock::time_point deadline) { m_deadline = deadline; }

    /// The next line, up to and including "\n", into `out`. More than `max_bytes` bytes before
    /// the "\n" answers TooLong. At the end of the stream: Closed when nothing was read, else Ok
    /// with the bytes read so far.
    ReadStatus read_line(std::string& out, std::size_t max_bytes);
    /// Exactly `count` bytes into `out` (buffered bytes first); Closed when the stream ends first.
    ReadStatus read_exact(std::string& out, std::size_t count);
    /// Appends what is buffered, else what the next read brings (waiting until the deadline).
    ReadStatus read_some(std::string& out);
    /// True when the peer has closed or reset the connection; never waits and consumes nothing.
    [[nodiscard]] bool peer_gone() const;
    /// Writes every byte of `head`, then of `body`; false on a write error.
    bool write_all(std::string_view head, std::string_view body = {});

    /// Shuts down the sending side, discards what the peer still sends (at most `linger_bytes`
    /// or `linger_time`), then closes. Idempotent; the destructor closes without lingering.
    void finish(std::size_t linger_bytes = 2u << 20,
                std::chrono::milliseconds linger_time = std::chrono::seconds(1));

    /// Puts `bytes` back in front of what is buffered: read, but belonging to the next request.
    void unread(std::string_view bytes);
    /// What was received and not yet read.
    [[nodiscard]] std::string_view buffered() const { return std::string_view(m_buffer).substr(m_start); }

    /// Asks the listener, once the handler has returned, to watch this connection for its next
    /// request and to hand it to the handler again when that request's head has arrived; it is
    /// closed when nothing comes before `idle_until` (or no head within the listener's head
    /// deadline of its first byte).
    void park(std::chrono::steady_clock::time_point idle_until) {
        m_parked = true;
        m_park_deadline = idle_until;
    }
    [[nodiscard]] bool parked() const { return m_parked; }
    [[nodiscard]] std::chrono::steady_clock::time_point park_deadline() const { return m_park_deadline; }
    /// How many times the handler was given this connection before (0 on the first).
    [[nodiscard]] unsigned rounds() const { return m_rounds; }
    /// The listener's, when it hands a parked connection to the handler again.
    void resume() {
        m_parked = false;
        ++m_rounds;
        m_deadline = std::chrono::steady_clock::time_point::max();
    }

    /// Marks the connection as waiting on its peer (true) or served (false); see the file
    /// comment. Idempotent; the lingering close marks it idle, and closing takes it out.
    void set_idle(bool idle);
    [[nodiscard]] bool idle() const { return m_idle; }
    /// The listener's: told of each change of `set_idle` (and of the close of an idle
    /// connection, as a change to false).
    void on_idle_change(std::function<void(Connection&, bool)> hook) { m_idle_hook = std::move(hook); }
    /// Shuts both directions down from any thread, so that the handler's next read answers
    /// Closed; the descriptor stays open until the connection is closed. The caller makes sure
    /// the connection is not being closed meanwhile (the listener calls it only on a
    /// connection marked idle, under the lock `set_idle` takes).
    void evict();
    /// True once `evict` was called.
    [[nodiscard]] bool evicted() const { return m_evicted.load(); }

    /// "127.0.0.1:51234" or "[::1]:51234".
    [[nodiscard]] const std::string& peer() const { return m_peer; }
    [[nodiscard]] int native_handle() const { return m_fd; }

private:
    /// Waits for readable data until the deadline and appends what arrives to the buffer.
    ReadStatus fill(std::chrono::steady_clock::time_point deadline);

    int m_fd;
    std::string m_peer;
    std::string m_buffer;
    std::size_t m_start = 0; // consumed prefix of m_buffer
    std::chrono::steady_clock::time_point m_deadline = std::chrono::steady_clock::time_point::max();
    bool m_parked = false;
    std::chrono::steady_clock::time_point m_park_deadline;
    unsigned m_rounds = 0;
    bool m_idle = false;
    std::function<void(Connection&, bool)> m_idle_hook;
    std::atomic<bool> m_evicted{false};
};

} // namespace qorva_server
