/*
 * Serves scripted HTTP/1.x answers over loopback sockets, records what clients send and can
 * misbehave on request. One thread accepts connections and gives each its own worker, which loops:
 * parse a request, record it and choose the answer, then write it with its delays, gates and
 * faults. Answers come from a queue first, then from the handler, unless a vendor rule refuses the
 * request. The test's thread and the workers share one state under a mutex. Waits on sockets,
 * delays and gates also watch one eventfd, so that stopping wakes the threads, which are then
 * joined.
 */
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <exception>
#include <fcntl.h>
#include <fmt/format.h>
#include <list>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nlohmann/json.hpp>
#include <ostream>
#include <poll.h>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/vendor_rules.hpp>
#include <qorva_json/writer.hpp>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace qorva_testkit {
namespace {

// Limits on what a client may send; a test client that exceeds them gets 431/413 and a close.
constexpr std::size_t max_header_bytes = 1 << 20;
// For a chunked body this counts the decoded data added up over its chunks, without the size
// lines.
constexpr std::size_t max_body_bytes = std::size_t{256} << 20;
// How long a closing connection drains what the client still sends, so that closing after
// unread input sends FIN rather than RST (an RST can destroy data the client has not read yet).
constexpr std::chrono::milliseconds linger_drain{2000};

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

std::string_view trim_ows(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// True when the comma-separated header value lists `token` (ASCII case ignored).
bool has_token(std::string_view value, std::string_view token) {
    // For "gzip, Chunked" and the token chunked, the first pass looks at "gzip", the second at "
    // Chunked", which matches once trimmed and lowered. Whole items are compared, so "chunked2"
    // doesn't match.
    while (!value.empty()) {
        auto comma = value.find(',');
        auto item = trim_ows(value.substr(0, comma));
        if (iequals(item, token)) {
            return true;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        value.remove_prefix(comma + 1);
    }
    return false;
}

bool has_token(const Headers& headers, std::string_view name, std::string_view token) {
    for (const auto& value : headers.get_all(name)) {
        if (has_token(value, token)) {
            return true;
        }
    }
    return false;
}

// Gives each line of data its own field prefix, since a bare line break would end the field early:
// "a\nb" with "data: " becomes "data: a\ndata: b\n". Empty data still gives one line, and a
// trailing newline gives an extra empty one.
std::string frame_lines(std::string_view field, std::string_view data) {
    std::string out;
    while (true) {
        auto newline = data.find('\n');
        out += field;
        out += data.substr(0, newline);
        out += '\n';
        if (newline == std::string_view::npos) {
            break;
        }
        data.remove_prefix(newline + 1);
    }
    return out;
}

enum class Wait { Ready, Stopped, TimedOut };

// Every wait of the server goes through this, so that stopping the server ends all of them.
class StopWaiter {
public:
    int stop_fd = -1; // an eventfd that becomes readable, for good, when the server stops
    std::atomic<bool> stopping{false};

    // Waits until `fd` is ready for `events`, the server stops, or `timeout` passes (negative:
    // no limit).
    Wait wait_fd(int fd, short events, std::chrono::milliseconds timeout) const {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            int wait_ms = -1;
            if (timeout.count() >= 0) {
                // Rounding up keeps the last fraction of a millisecond from becoming a zero
                // timeout, which would report TimedOut too early: 0.4 ms left waits 1 ms.
                auto left = std::chrono::ceil<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                wait_ms = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
            }
            pollfd fds[2] = {{stop_fd, POLLIN, 0}, {fd, events, 0}};
            // With fd at -1 just the stop descriptor is polled, which turns the call into a sleep
            // that stopping can interrupt.
            int ready = ::poll(fds, fd >= 0 ? 2 : 1, wait_ms);
            if (ready < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return Wait::Stopped;
            }
            // Stopping is looked at first and so wins over a ready fd. Below, a hang-up or error
            // on fd counts as ready too, and the caller's next recv or send then reports it.
            if (fds[0].revents != 0) {
                return Wait::Stopped;
            }
            if (ready > 0) {
                return Wait::Ready;
            }
            if (wait_ms >= 0) {
                return Wait::TimedOut;
            }
        }
    }

    // Sleeps for `duration`; false when the server stopped meanwhile.
    bool pause(std::chrono::milliseconds duration) const {
        if (duration.count() <= 0) {
            return !stopping.load();
        }
        return wait_fd(-1, 0, duration) == Wait::TimedOut;
    }

    // Waits for `delay` to pass and then for `gate` (when there is one) to open; false when the
    // server stopped meanwhile.
    bool pause(std::chrono::milliseconds delay, const std::shared_ptr<Gate>& gate) const {
        if (!pause(delay)) {
            return false;
        }
        return !gate || wait_fd(gate->fd(), POLLIN, std::chrono::milliseconds(-1)) == Wait::Ready;
    }
};

} // namespace

// ----------------------------------------------------------------------------------- Headers

Headers::Headers(std::initializer_list<std::pair<std::string, std::string>> fields)
    : m_fields(fields) {}

void Headers::add(std::string name, std::string value) {
    m_fields.emplace_back(std::move(name), std::move(value));
}

// Drops all fields of this name, whatever their case, and puts the new one last. The erase has to
// come first, because its lambda reads name, which the next statement moves from.
void Headers::set(std::string name, std::string value) {
    std::erase_if(m_fields, [&](const auto& field) { return iequals(field.first, name); });
    m_fields.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> Headers::get(std::string_view name) const {
    for (const auto& [key, value] : m_fields) {
        if (iequals(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

std::vector<std::string> Headers::get_all(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& [key, value] : m_fields) {
        if (iequals(key, name)) {
            values.push_back(value);
        }
    }
    return values;
}

bool Headers::contains(std::string_view name) const {
    return get(name).has_value();
}

// -------------------------------------------------------------------------------------- Gate

Gate::Gate() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (m_fd < 0) {
        throw std::system_error(errno, std::generic_category(), "Gate: eventfd");
    }
}

Gate::~Gate() {
    ::close(m_fd);
}

// Adds 1 to the eventfd's counter. Waiters here poll the descriptor without reading it, so it
// stays readable: one opening lets several waiters through, and it may come before anyone waits.
void Gate::open() {
    std::uint64_t one = 1;
    (void)!::write(m_fd, &one, sizeof one);
}

bool Gate::is_open() const {
    pollfd entry{m_fd, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0;
}

std::shared_ptr<Gate> make_gate() {
    return std::make_shared<Gate>();
}

// ----------------------------------------------------------------------------------- Request

std::string Request::path() const {
    return target.substr(0, target.find('?'));
}

std::string Request::query() const {
    auto mark = target.find('?');
    return mark == std::string::npos ? std::string() : target.substr(mark + 1);
}

std::optional<std::string> Request::header(std::string_view name) const {
    return headers.get(name);
}

// Unparsable text doesn't throw; it gives a discarded value, so callers should test is_discarded
// or the expected type before using it.
nlohmann::json Request::json_body() const {
    return nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
}

std::ostream& operator<<(std::ostream& out, const Headers& headers) {
    out << "{";
    const char* separator = "";
    for (const auto& [name, value] : headers.fields()) {
        out << separator << name << ": " << value;
        separator = ", ";
    }
    return out << "}";
}

std::ostream& operator<<(std::ostream& out, const Request& request) {
    return out << "Request{" << request.method << " " << request.target << " " << request.version
               << ", headers " << request.headers << ", body \"" << request.body
               << "\", connection " << request.connection << "}";
}

// ---------------------------------------------------------------------------------- Response

Response Response::status_only(int status) {
    Response response;
    response.status = status;
    return response;
}

Response Response::text(int status, std::string body, std::string content_type) {
    Response response;
    response.status = status;
    response.headers.add("Content-Type", std::move(content_type));
    response.chunks.push_back(Chunk{std::move(body), {}});
    return response;
}

Response Response::json(int status, std::string body) {
    return text(status, std::move(body), "application/json");
}

Response Response::json_value(int status, const nlohmann::json& value) {
    return json(status, qorva_json::to_compact(value));
}

// Each chunk is written on its own, after its own delay and gate, so the list sets the pace at
// which the client gets the body.
Response Response::stream(int status, std::string content_type, std::vector<Chunk> chunks,
                          Framing framing) {
    Response response;
    response.status = status;
    response.headers.add("Content-Type", std::move(content_type));
    response.chunks = std::move(chunks);
    response.framing = framing;
    return response;
}

Response Response::sse(std::vector<Chunk> chunks, Framing framing) {
    auto response = stream(200, "text/event-stream", std::move(chunks), framing);
    response.headers.add("Cache-Control", "no-cache");
    return response;
}

Response Response::ndjson(std::vector<Chunk> chunks, Framing framing) {
    return stream(200, "application/x-ndjson", std::move(chunks), framing);
}

Response Response::no_answer() {
    Response response;
    response.fault = Fault::NoAnswer;
    return response;
}

// The chunks are the raw bytes of the whole answer, status line and headers included;
// send_response adds nothing to them and closes the connection afterwards.
Response Response::verbatim(std::vector<Chunk> chunks) {
    Response response;
    response.chunks = std::move(chunks);
    response.framing = Framing::Verbatim;
    return response;
}

Response& Response::with_header(std::string name, std::string value) & {
    headers.add(std::move(name), std::move(value));
    return *this;
}
Response&& Response::with_header(std::string name, std::string value) && {
    // Inside this function *this is an lvalue, so the call picks the & overload and doesn't
    // recurse. The result refers to the same object: a chain on a temporary has to be stored or
    // passed on within the same full expression.
    return std::move(with_header(std::move(name), std::move(value)));
}
Response& Response::with_reason(std::string text) & {
    reason = std::move(text);
    return *this;
}
Response&& Response::with_reason(std::string text) && {
    return std::move(with_reason(std::move(text)));
}
Response& Response::with_delay(std::chrono::milliseconds wait) & {
    delay = wait;
    return *this;
}
Response&& Response::with_delay(std::chrono::milliseconds wait) && {
    return std::move(with_delay(wait));
}
Response& Response::with_gate(std::shared_ptr<Gate> wait_for) & {
    gate = std::move(wait_for);
    return *this;
}
Response&& Response::with_gate(std::shared_ptr<Gate> wait_for) && {
    return std::move(with_gate(std::move(wait_for)));
}
// Counts chunks, empty ones included. With 0 the fault comes right after the headers; with the
// number of chunks or more it comes after the last one, and a chunked body then lacks its closing
// chunk.
Response& Response::cut_after(std::size_t chunks_sent) & {
    fault = Fault::Cut;
    fault_after_chunks = chunks_sent;
    return *this;
}
Response&& Response::cut_after(std::size_t chunks_sent) && {
    return std::move(cut_after(chunks_sent));
}
// Unlike with cut_after, the connection stays open and silent, so the client has to notice by its
// own timeout.
Response& Response::stall_after(std::size_t chunks_sent) & {
    fault = Fault::Stall;
    fault_after_chunks = chunks_sent;
    return *this;
}
Response&& Response::stall_after(std::size_t chunks_sent) && {
    return std::move(stall_after(chunks_sent));
}

std::string Response::body() const {
    std::string out;
    for (const auto& chunk : chunks) {
        out += chunk.data;
    }
    return out;
}

// ----------------------------------------------------------------------------------- helpers

std::string sse_event(std::string_view name, std::string_view data) {
    // The blank line at the end is what makes an event-stream client deliver the event.
    return frame_lines("event: ", name) + frame_lines("data: ", data) + "\n";
}

std::string sse_data(std::string_view data) {
    return frame_lines("data: ", data) + "\n";
}

// A line that starts with a colon is a comment in an event stream, which clients ignore; servers
// use it as a keep-alive.
std::string sse_comment(std::string_view text) {
    return frame_lines(": ", text) + "\n";
}

std::string ndjson_line(const nlohmann::json& value) {
    return qorva_json::to_compact(value) + "\n";
}

std::uint16_t unused_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Binding to port 0 lets the kernel choose, and getsockname tells which port it chose.
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    // Saved before close, which may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (!bound) throw std::system_error(error, std::generic_category(), "bind 127.0.0.1");
    return ntohs(address.sin_port);
}

// A text set by with_reason takes the place of this table when the response is written.
std::string_view reason_phrase(int status) {
    static constexpr std::pair<int, std::string_view> phrases[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {204, "No Content"},
        {206, "Partial Content"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {413, "Content Too Large"},
        {415, "Unsupported Media Type"},
        {422, "Unprocessable Content"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {529, "Site Overloaded"},
    };
    for (const auto& [code, phrase] : phrases) {
        if (code == status) {
            return phrase;
        }
    }
    return "Unknown";
}

// ------------------------------------------------------------------------------------ server

namespace {

// Turns an exception into a reported problem, because one that left the worker thread would end
// the whole process through std::terminate.
std::vector<std::string> run_check(const RequestCheck& check, const Request& request) {
    try {
        return check(request);
    } catch (const std::exception& error) {
        return {fmt::format("check threw: {}", error.what())};
    } catch (...) {
        return {"check threw"};
    }
}

} // namespace

// Shared by the test's thread, the acceptor and the workers. The first mutex covers the script,
// handler, records and checks; the worker list has its own lock, so collecting finished workers
// doesn't hold up requests. The threads use this object by plain pointer, so they must be joined
// before it goes, which stop does.
struct LoopbackServer::State {
    int listen_fd = -1;
    std::uint16_t port = 0;
    StopWaiter waiter;

    mutable std::mutex mutex;
    mutable std::condition_variable requests_changed;
    std::deque<Response> script;
    Handler handler;
    std::vector<Request> requests;
    std::size_t connections = 0;
    std::vector<RequestCheck> checks;
    std::vector<std::string> violations;
    // The last whole answer streamed at an Anthropic endpoint, which the conversation must send
    // back as it came.
    std::optional<AnthropicAnswer> anthropic_answer;

    // The flag is shared with the thread and set as its last act, which lets the acceptor tell
    // finished workers from busy ones without blocking in join.
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex workers_mutex;
    std::list<Worker> workers;
    std::thread acceptor;

    // Also cleans up when the constructor of LoopbackServer throws halfway, since m_state is
    // complete by then; -1 marks what was not opened.
    ~State() {
        if (listen_fd >= 0) {
            ::close(listen_fd);
        }
        if (waiter.stop_fd >= 0) {
            ::close(waiter.stop_fd);
        }
    }

    // Records the request and takes its answer under one lock, so that the n-th recorded request
    // is the one that gets the n-th scripted response.
    Response record_and_answer(Request request) {
        // The checks run on a copy without the lock, so a check may call the server's own methods,
        // and a check added meanwhile doesn't apply to this request.
        std::vector<RequestCheck> to_run;
        {
            std::lock_guard lock(mutex);
            to_run = checks;
        }
        std::vector<std::string> found;
        for (const auto& check : to_run) {
            for (auto& problem : run_check(check, request)) {
                found.push_back(fmt::format("{} {}: {}", request.method, request.target, problem));
            }
        }
        // A vendor's endpoint refuses what the vendor refuses, whatever the script says.
        std::optional<VendorRefusal> refusal = vendor_refusal(request);
        if (!refusal) {
            std::optional<AnthropicAnswer> answered;
            {
                std::lock_guard lock(mutex);
                answered = anthropic_answer;
            }
            if (answered) refusal = anthropic_echo_refusal(request, *answered);
        }
        if (refusal) {
            const auto family = to_string(*vendor_family_of(request));
            for (const auto& problem : refusal->problems) {
                found.push_back(fmt::format("{} {}: {}: {}", request.method, request.target, family, problem));
            }
        }

        std::optional<Response> scripted;
        Handler chosen;
        {
            std::lock_guard lock(mutex);
            // Violations and the request go in together, so a test that sees the request also sees
            // what was wrong with it.
            violations.insert(violations.end(), found.begin(), found.end());
            requests.push_back(request);
            // A refused request uses up a scripted response too, which keeps the pairing of
            // requests and responses intact.
            if (!script.empty()) {
                scripted = std::move(script.front());
                script.pop_front();
            } else {
                chosen = handler;
            }
        }
        // Waiters wake before the answer is computed: wait_for_requests may return while the
        // handler is still running.
        requests_changed.notify_all();
        if (refusal) {
            return std::move(refusal->response);
        }
        // The handler runs outside the lock, so it can enqueue or read records, and connections
        // that are served at the same time can be inside it together.
        Response response = scripted ? std::move(*scripted) : answer_of(chosen, request);
        if (auto streamed = anthropic_streamed_answer(request, response)) {
            // Stored before the response is written, so the client's follow-up request can't
            // arrive ahead of it.
            std::lock_guard lock(mutex);
            anthropic_answer = std::move(streamed);
        }
        return response;
    }

    // Answers 500 with the reason as text when there is no handler or it throws, so the problem
    // shows on the client's side and the worker lives on.
    static Response answer_of(const Handler& chosen, const Request& request) {
        if (!chosen) {
            return Response::text(
                500, fmt::format("no scripted response for {} {}", request.method, request.target));
        }
        try {
            return chosen(request);
        } catch (const std::exception& error) {
            return Response::text(500, fmt::format("handler threw: {}", error.what()));
        } catch (...) {
            return Response::text(500, "handler threw");
        }
    }

    void serve(int fd, std::size_t connection_number);
    void accept_loop();
};

namespace {

// One accepted connection: buffered reads and writes that give up when the server stops.
class Connection {
public:
    // Takes over fd and closes it in the destructor; the waiter is just referenced and must
    // outlive the connection.
    Connection(const StopWaiter& waiter, int fd) : m_waiter(waiter), m_fd(fd) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { ::close(m_fd); }

    // True when bytes arrived; false on end of input, an error, or the server stopping.
    bool fill() {
        while (true) {
            if (m_waiter.wait_fd(m_fd, POLLIN, std::chrono::milliseconds(-1)) != Wait::Ready) {
                return false;
            }
            char buffer[16384];
            auto got = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (got > 0) {
                // Appends instead of replacing, as bytes beyond the current line or body belong to
                // what is parsed next, possibly a further request.
                m_input.append(buffer, static_cast<std::size_t>(got));
                return true;
            }
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                continue;
            }
            return false;
        }
    }

    // Reads one line without its "\n" or "\r\n". False when the input ends first or the line
    // would pass `cap` bytes (then `too_long` is set).
    bool read_line(std::string& line, std::size_t cap, bool& too_long) {
        // Remembers how far the buffer was searched, so a long line that arrives in pieces isn't
        // scanned from the start each time.
        std::size_t searched = 0;
        while (true) {
            auto newline = m_input.find('\n', searched);
            if (newline != std::string::npos) {
                line.assign(m_input, 0, newline);
                m_input.erase(0, newline + 1);
                if (!line.empty() && line.back() == '\r') {
                    line.pop_back();
                }
                return true;
            }
            if (m_input.size() > cap) {
                too_long = true;
                return false;
            }
            searched = m_input.size();
            if (!fill()) {
                return false;
            }
        }
    }

    // Appends to out, which is how the chunks of a body add up. Returns at once for a count of 0,
    // without waiting for input.
    bool read_exact(std::size_t count, std::string& out) {
        while (m_input.size() < count) {
            if (!fill()) {
                return false;
            }
        }
        out.append(m_input, 0, count);
        m_input.erase(0, count);
        return true;
    }

    bool buffered() const { return !m_input.empty(); }

    bool write_all(std::string_view data) {
        while (!data.empty()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE
            // would end the test process by default.
            auto sent = ::send(m_fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (sent > 0) {
                data.remove_prefix(static_cast<std::size_t>(sent));
                continue;
            }
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                if (m_waiter.wait_fd(m_fd, POLLOUT, std::chrono::milliseconds(-1)) != Wait::Ready) {
                    return false;
                }
                continue;
            }
            return false;
        }
        return true;
    }

    // Holds the connection silent until the client closes it or the server stops; whatever the
    // client sends meanwhile is read and dropped.
    void hold() {
        while (fill()) {
            m_input.clear();
        }
    }

    // Sends FIN and drains the client's remaining input for a bounded time before the close in
    // the destructor.
    void close_gracefully() {
        ::shutdown(m_fd, SHUT_WR);
        auto deadline = std::chrono::steady_clock::now() + linger_drain;
        while (true) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || m_waiter.wait_fd(m_fd, POLLIN, left) != Wait::Ready) {
                return;
            }
            char buffer[4096];
            auto got = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (got == 0 ||
                (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                return;
            }
        }
    }

private:
    const StopWaiter& m_waiter;
    int m_fd;
    std::string m_input;
};

enum class ReadResult { Request, Closed, BadRequest, HeadersTooLarge, BodyTooLarge };

// Accepts the whole text or nothing: "12x" fails at the end check, a leading sign isn't taken as
// part of a number, and a value too large for size_t comes back as an error. In base 16, "1a"
// gives 26.
bool parse_size(std::string_view text, int base, std::size_t& out) {
    text = trim_ows(text);
    if (text.empty()) {
        return false;
    }
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return error == std::errc() && end == text.data() + text.size();
}

// Reads the request line, the headers and the body in that order, and leaves bytes beyond them in
// the connection's buffer. End of input before the request line is complete is Closed, which serve
// passes over in silence; in the headers or body it is BadRequest.
ReadResult read_request(Connection& connection, Request& request) {
    std::string line;
    bool too_long = false;
    // Clients may send stray empty lines between requests.
    do {
        if (!connection.read_line(line, max_header_bytes, too_long)) {
            return too_long ? ReadResult::HeadersTooLarge : ReadResult::Closed;
        }
    } while (line.empty());

    // Cutting at the first and the last space lets the target contain spaces: "GET /a b HTTP/1.1"
    // gives the target "/a b". A line with one space, such as "GET /", is refused.
    auto first_space = line.find(' ');
    auto last_space = line.rfind(' ');
    if (first_space == std::string::npos || last_space == first_space) {
        return ReadResult::BadRequest;
    }
    request.method = line.substr(0, first_space);
    request.target = line.substr(first_space + 1, last_space - first_space - 1);
    request.version = line.substr(last_space + 1);
    if (request.method.empty() || request.target.empty() ||
        !request.version.starts_with("HTTP/1.")) {
        return ReadResult::BadRequest;
    }

    std::size_t header_bytes = line.size();
    while (true) {
        if (!connection.read_line(line, max_header_bytes, too_long)) {
            return too_long ? ReadResult::HeadersTooLarge : ReadResult::BadRequest;
        }
        if (line.empty()) {
            break;
        }
        // The 2 stands for the line ending that read_line took off. The sum limits the headers as
        // a whole, where the cap passed to read_line limits one line.
        header_bytes += line.size() + 2;
        if (header_bytes > max_header_bytes) {
            return ReadResult::HeadersTooLarge;
        }
        auto colon = line.find(':');
        if (colon == std::string::npos || colon == 0) {
            return ReadResult::BadRequest;
        }
        request.headers.add(line.substr(0, colon),
                            std::string(trim_ows(std::string_view(line).substr(colon + 1))));
    }

    bool chunked = has_token(request.headers, "Transfer-Encoding", "chunked");
    auto length_text = request.headers.get("Content-Length");
    std::size_t length = 0;
    // Chunked framing takes precedence: a Content-Length beside it isn't even parsed, and length
    // stays 0.
    if (!chunked && length_text && !parse_size(*length_text, 10, length)) {
        return ReadResult::BadRequest;
    }
    if (length > max_body_bytes) {
        return ReadResult::BodyTooLarge;
    }
    bool has_body = chunked || length > 0;
    // Such a client holds its body back until it gets the interim answer. If bytes are already
    // buffered it has started sending, and the answer is left out.
    if (has_body && has_token(request.headers, "Expect", "100-continue") &&
        !connection.buffered()) {
        if (!connection.write_all("HTTP/1.1 100 Continue\r\n\r\n")) {
            return ReadResult::Closed;
        }
    }

    if (!chunked) {
        return connection.read_exact(length, request.body) ? ReadResult::Request
                                                           : ReadResult::BadRequest;
    }
    while (true) {
        if (!connection.read_line(line, max_header_bytes, too_long)) {
            return ReadResult::BadRequest;
        }
        std::size_t size = 0;
        // A chunk extension after ; is cut off: "1a;x=y" announces 26 bytes.
        if (!parse_size(std::string_view(line).substr(0, line.find(';')), 16, size)) {
            return ReadResult::BadRequest;
        }
        if (size == 0) {
            break;
        }
        if (request.body.size() + size > max_body_bytes) {
            return ReadResult::BodyTooLarge;
        }
        std::string crlf;
        // The data must be followed directly by a line ending; anything else there makes the
        // request malformed.
        if (!connection.read_exact(size, request.body) ||
            !connection.read_line(crlf, 2, too_long) || !crlf.empty()) {
            return ReadResult::BadRequest;
        }
    }
    // Trailer fields, up to the empty line that ends the message.
    do {
        if (!connection.read_line(line, max_header_bytes, too_long)) {
            return ReadResult::BadRequest;
        }
    } while (!line.empty());
    return ReadResult::Request;
}

// HTTP/1.1 keeps the connection unless told to close; HTTP/1.0 closes unless told to keep it.
bool wants_close(const Request& request) {
    if (has_token(request.headers, "Connection", "close")) {
        return true;
    }
    return request.version == "HTTP/1.0" && !has_token(request.headers, "Connection", "keep-alive");
}

// For the statuses left out here a client expects no body whatever the headers say, so bytes sent
// after the headers would be taken for the next response.
bool status_has_body(int status) {
    return status >= 200 && status != 204 && status != 304;
}

enum class After { KeepOpen, Close };

// Writes `response` (honouring its delays and faults); says whether the connection may carry
// another request.
After send_response(const StopWaiter& waiter, Connection& connection, const Request& request,
                    const Response& response) {
    // Comes before the first byte, so the client sees a slow server, not a slow body. An early
    // return here leaves closing to the destructor of Connection.
    if (!waiter.pause(response.delay, response.gate)) {
        return After::Close;
    }
    if (response.fault == Fault::NoAnswer) {
        connection.hold();
        return After::Close;
    }

    // UntilClose marks the end of the body by closing, and a verbatim answer carries framing that
    // isn't checked here, so neither can be followed by another response.
    bool close_after = wants_close(request) || response.framing == Framing::UntilClose ||
                       response.framing == Framing::Verbatim ||
                       has_token(response.headers, "Connection", "close");
    bool body_allowed = status_has_body(response.status);
    // A HEAD answer has the headers of the full answer, Content-Length included, but no body.
    bool send_body = body_allowed && request.method != "HEAD";

    if (response.framing != Framing::Verbatim) {
        std::string head =
            fmt::format("HTTP/1.1 {} {}\r\n", response.status,
                        response.reason.empty() ? reason_phrase(response.status) : response.reason);
        for (const auto& [name, value] : response.headers.fields()) {
            head += fmt::format("{}: {}\r\n", name, value);
        }
        if (body_allowed) {
            // Headers set by the test win, even if they contradict the body. Otherwise chunks of 3
            // and 4 bytes give a Content-Length of 7.
            if (response.framing == Framing::ContentLength &&
                !response.headers.contains("Content-Length")) {
                std::size_t total = 0;
                for (const auto& chunk : response.chunks) {
                    total += chunk.data.size();
                }
                head += fmt::format("Content-Length: {}\r\n", total);
            }
            if (response.framing == Framing::Chunked &&
                !response.headers.contains("Transfer-Encoding")) {
                head += "Transfer-Encoding: chunked\r\n";
            }
        }
        if (close_after && !response.headers.contains("Connection")) {
            head += "Connection: close\r\n";
        }
        head += "\r\n";
        if (!connection.write_all(head)) {
            return After::Close;
        }
    }

    bool faulty = response.fault == Fault::Cut || response.fault == Fault::Stall;
    // A cut ends the connection with FIN partway through the answer, a stall keeps it open without
    // a word; neither leaves it usable for another request.
    auto fault_now = [&]() {
        if (response.fault == Fault::Stall) {
            connection.hold();
        } else {
            connection.close_gracefully();
        }
        return After::Close;
    };

    if (send_body || response.framing == Framing::Verbatim) {
        for (std::size_t index = 0; index < response.chunks.size(); ++index) {
            // Compared before the chunk's own delay, so a value of 2 means that chunks 0 and 1
            // went out in full and nothing of chunk 2 did.
            if (faulty && index == response.fault_after_chunks) {
                return fault_now();
            }
            const auto& chunk = response.chunks[index];
            if (!waiter.pause(chunk.delay, chunk.gate)) {
                return After::Close;
            }
            // An empty chunk must not be written, since a size of 0 ends a chunked body. Its delay
            // and gate have already been served, so it works as a pure pause.
            if (chunk.data.empty()) {
                continue;
            }
            bool written = response.framing == Framing::Chunked
                               ? connection.write_all(
                                     fmt::format("{:x}\r\n{}\r\n", chunk.data.size(), chunk.data))
                               : connection.write_all(chunk.data);
            if (!written) {
                return After::Close;
            }
        }
    }
    // Reached when fault_after_chunks is at least the number of chunks, or when no body was to be
    // sent.
    if (faulty) {
        return fault_now();
    }
    if (send_body && response.framing == Framing::Chunked && !connection.write_all("0\r\n\r\n")) {
        return After::Close;
    }
    if (close_after) {
        connection.close_gracefully();
        return After::Close;
    }
    return After::KeepOpen;
}

} // namespace

// Runs on a worker thread for the life of one connection. Requests are handled strictly one after
// the other, so pipelined requests get their answers in order.
void LoopbackServer::State::serve(int fd, std::size_t connection_number) {
    Connection connection(waiter, fd);
    while (!waiter.stopping.load()) {
        Request request;
        request.connection = connection_number;
        switch (read_request(connection, request)) {
        case ReadResult::Closed:
            return;
        // After a parse error the start of the next request is unknown, so the connection ends;
        // such input isn't recorded as a request.
        case ReadResult::BadRequest:
            (void)connection.write_all(
                "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            connection.close_gracefully();
            return;
        case ReadResult::HeadersTooLarge:
            (void)connection.write_all("HTTP/1.1 431 Request Header Fields Too Large\r\n"
                                       "Content-Length: 0\r\nConnection: close\r\n\r\n");
            connection.close_gracefully();
            return;
        case ReadResult::BodyTooLarge:
            (void)connection.write_all("HTTP/1.1 413 Content Too Large\r\n"
                                       "Content-Length: 0\r\nConnection: close\r\n\r\n");
            connection.close_gracefully();
            return;
        case ReadResult::Request:
            break;
        }
        Response response = record_and_answer(request);
        if (send_response(waiter, connection, request, response) == After::Close) {
            return;
        }
    }
}

void LoopbackServer::State::accept_loop() {
    while (true) {
        if (waiter.wait_fd(listen_fd, POLLIN, std::chrono::milliseconds(-1)) != Wait::Ready) {
            return;
        }
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: give connections time to finish instead of spinning.
                if (!waiter.pause(std::chrono::milliseconds(10))) {
                    return;
                }
            }
            continue;
        }
        // Sends small chunks at once; otherwise the kernel could hold them back to merge them, and
        // the scripted pace would be lost.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::size_t number = 0;
        {
            std::lock_guard lock(mutex);
            // Counts from 1, so the first connection's requests carry the number 1.
            number = ++connections;
        }
        std::lock_guard lock(workers_mutex);
        // Finished workers are collected on each new connection, which keeps the list from growing
        // over a long run. The join is short, since done is set after serve has returned.
        workers.remove_if([](Worker& worker) {
            if (!worker.done->load()) {
                return false;
            }
            worker.thread.join();
            return true;
        });
        auto done = std::make_shared<std::atomic<bool>>(false);
        workers.push_back(Worker{std::thread([this, fd, number, done] {
                                     serve(fd, number);
                                     done->store(true);
                                 }),
                                 done});
    }
}

LoopbackServer::LoopbackServer() : LoopbackServer(Handler{}) {}

// The steps build on each other: the port is known after bind, and the acceptor starts last, when
// all it reads is in place. As listen has already run by then, clients can connect as soon as the
// constructor returns.
LoopbackServer::LoopbackServer(Handler handler) : m_state(std::make_unique<State>()) {
    auto& state = *m_state;
    state.handler = std::move(handler);
    state.waiter.stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state.waiter.stop_fd < 0) {
        throw std::system_error(errno, std::generic_category(), "LoopbackServer: eventfd");
    }
    state.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (state.listen_fd < 0) {
        throw std::system_error(errno, std::generic_category(), "LoopbackServer: socket");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(state.listen_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0 ||
        ::listen(state.listen_fd, SOMAXCONN) < 0) {
        throw std::system_error(errno, std::generic_category(), "LoopbackServer: bind 127.0.0.1:0");
    }
    socklen_t length = sizeof address;
    if (::getsockname(state.listen_fd, reinterpret_cast<sockaddr*>(&address), &length) < 0) {
        throw std::system_error(errno, std::generic_category(), "LoopbackServer: getsockname");
    }
    state.port = ntohs(address.sin_port);
    state.acceptor = std::thread([&state] { state.accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
    stop();
}

// The first call does the work, later ones return at once. It joins the worker threads and
// therefore waits for a running handler to finish; calling it from a handler would make a thread
// join itself.
void LoopbackServer::stop() {
    auto& state = *m_state;
    if (state.waiter.stopping.exchange(true)) {
        return;
    }
    // This wakes the acceptor and the waiting workers together, because they poll the eventfd
    // without reading it and it stays readable.
    std::uint64_t one = 1;
    (void)!::write(state.waiter.stop_fd, &one, sizeof one);
    if (state.acceptor.joinable()) {
        state.acceptor.join();
    }
    // The acceptor is gone, so no worker is added any more.
    for (auto& worker : state.workers) {
        worker.thread.join();
    }
    state.workers.clear();
    {
        // Taking the lock orders the flag before any waiter's next check of it.
        std::lock_guard lock(state.mutex);
    }
    state.requests_changed.notify_all();
}

std::string LoopbackServer::url() const {
    return fmt::format("http://127.0.0.1:{}", m_state->port);
}

std::string LoopbackServer::url(std::string_view path) const {
    return url() + std::string(path);
}

std::uint16_t LoopbackServer::port() const {
    return m_state->port;
}

// Responses are handed out first in, first out, by the order in which requests are recorded across
// all connections.
void LoopbackServer::enqueue(Response response) {
    std::lock_guard lock(m_state->mutex);
    m_state->script.push_back(std::move(response));
}

// Takes effect for later requests that find the script empty; a request already being answered
// keeps the handler it copied.
void LoopbackServer::set_handler(Handler handler) {
    std::lock_guard lock(m_state->mutex);
    m_state->handler = std::move(handler);
}

std::size_t LoopbackServer::pending_responses() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->script.size();
}

std::vector<Request> LoopbackServer::requests() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->requests;
}

std::size_t LoopbackServer::request_count() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->requests.size();
}

std::optional<Request> LoopbackServer::last_request() const {
    std::lock_guard lock(m_state->mutex);
    if (m_state->requests.empty()) {
        return std::nullopt;
    }
    return m_state->requests.back();
}

// Counts all requests since the start, not new ones. Stopping the server ends the wait early, and
// the result then says whether the count had been reached.
bool LoopbackServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_state->mutex);
    m_state->requests_changed.wait_for(lock, timeout, [&] {
        return m_state->requests.size() >= count || m_state->waiter.stopping.load();
    });
    return m_state->requests.size() >= count;
}

std::size_t LoopbackServer::connection_count() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->connections;
}

// Applies to later requests; those already recorded aren't checked again.
void LoopbackServer::add_check(RequestCheck check) {
    std::lock_guard lock(m_state->mutex);
    m_state->checks.push_back(std::move(check));
}

// Adds up over the server's life: problems from checks and from vendor refusals, each prefixed
// with method and target.
std::vector<std::string> LoopbackServer::violations() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->violations;
}

} // namespace qorva_testkit
