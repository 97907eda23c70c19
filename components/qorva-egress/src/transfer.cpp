/*
 * Runs HTTP requests through libcurl on one background thread and hands the responses to blocking
 * readers on other threads. A Transfer holds one request: configure fills a libcurl handle,
 * Driver::start queues it, and the thread in Driver::run moves it until finish records its end. On
 * the way, the header and write callbacks publish the head and queue body chunks under the
 * transfer's mutex, where wait_head and next_chunk wait for them. Other threads act on a running
 * transfer by posting commands, since libcurl handles must not be used by two threads at once. An
 * abort reason, set once, outranks the result libcurl reports. configure must succeed before a
 * transfer is started.
 */
#include "transfer.hpp"

#include "curl_api.hpp"

#include <qorva_base/thread.hpp>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <system_error>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <qorva_base/fs.hpp>
#include <qorva_egress/client.hpp>
#include <qorva_egress/listener_owner.hpp>
#include <utility>

namespace qorva_egress::detail {

namespace {

// These methods send a body even when it is empty, so a POST without data still goes out with a
// body size of 0.
bool is_body_method(std::string_view method) {
    return method == "POST" || method == "PUT" || method == "PATCH";
}

std::string_view trim_ows(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Sorts libcurl's codes into the kinds callers can tell apart. What is not listed, such as a
// broken read or a write error, falls to Io.
EgressError::Kind kind_of(CURLcode code) {
    switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
        return EgressError::Kind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
        return EgressError::Kind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
        return EgressError::Kind::Tls;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
        return EgressError::Kind::InvalidRequest;
    default:
        return EgressError::Kind::Io;
    }
}

// libcurl reads the value as a C variadic argument, so its type must match the option exactly:
// long for numbers and flags, curl_off_t for the LARGE ones. That is why callers write 1L and
// cast.
template <class T> CURLcode set(CURL* easy, CURLoption option, T value) {
    return curl::calls().easy_setopt(easy, option, value);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Transfer

Transfer::Transfer(HopSpec spec) : m_spec(std::move(spec)) {}

// Covers transfers that were never started or whose configure failed midway. After a normal end
// the handle and lists are already null and nothing happens here.
Transfer::~Transfer() {
    release_easy();
}

// Builds the handle and its lists from m_spec. On failure whatever was made so far stays in the
// members, and the destructor frees it. The handle keeps raw pointers to this object and its
// buffers, so the Transfer must stay at its address until release_easy.
std::expected<void, EgressError> Transfer::configure() {
    if (const auto& loaded = curl::load(); !loaded) {
        return std::unexpected(EgressError::transport(EgressError::Kind::Io,
                                                      "error building request: " + loaded.error(),
                                                      m_spec.url.text()));
    }
    m_easy = curl::calls().easy_init();
    if (m_easy == nullptr) {
        return std::unexpected(EgressError::transport(
            EgressError::Kind::Io, "error building request: libcurl could not start a transfer",
            m_spec.url.text()));
    }

    // A DELETE with data sends its body too, while HEAD drops one even if the caller gave it.
    bool sends_body = !m_spec.body->empty() || is_body_method(m_spec.method);
    if (m_spec.method == "HEAD") sends_body = false;

    for (const auto& field : m_spec.headers) {
        // "Name;" is libcurl's way to send a header with an empty value.
        const std::string line =
            field.value.empty() ? field.name + ";" : field.name + ": " + field.value;
        // slist_append copies the text, so the local line may go out of scope. It returns the head
        // of the list, which has to be stored again after each call.
        m_header_list = curl::calls().slist_append(m_header_list, line.c_str());
    }
    // libcurl would add a form Content-Type to every body and "Expect: 100-continue" to large
    // ones: the request goes out with the caller's headers only.
    if (sends_body && !m_spec.headers.contains("Content-Type")) {
        // A name followed by a bare colon tells libcurl to leave out the header it would generate,
        // unlike the semicolon form, which sends it empty.
        m_header_list = curl::calls().slist_append(m_header_list, "Content-Type:");
    }
    if (!m_spec.headers.contains("Expect")) {
        m_header_list = curl::calls().slist_append(m_header_list, "Expect:");
    }
    // These entries fill libcurl's name cache for this handle, so that the listed hosts are not
    // looked up by DNS.
    for (const auto& entry : m_spec.resolve) {
        m_resolve_list = curl::calls().slist_append(m_resolve_list, entry.c_str());
    }

    CURLcode rc = CURLE_OK;
    // Keeps the first failure and ignores later results, so one check after the last option is
    // enough and the message names the earliest cause.
    const auto apply = [&rc](CURLcode result) {
        if (rc == CURLE_OK) rc = result;
    };
    apply(set(m_easy, CURLOPT_URL, m_spec.url.text().c_str()));
    if (m_spec.path_as_is) apply(set(m_easy, CURLOPT_PATH_AS_IS, 1L));
    apply(set(m_easy, CURLOPT_PROTOCOLS_STR, "http,https"));
    // Without this libcurl may use signals to time out name lookups, which does not work in a
    // program with several threads.
    apply(set(m_easy, CURLOPT_NOSIGNAL, 1L));
    // HTTP/2 is negotiated over TLS only; plain HTTP stays on version 1.1.
    apply(set(m_easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS)));
    // A redirect comes back to the caller as an ordinary 3xx response.
    apply(set(m_easy, CURLOPT_FOLLOWLOCATION, 0L));
    apply(set(m_easy, CURLOPT_TCP_KEEPALIVE, 1L));
    // The proxy's answer to CONNECT would otherwise reach on_header, which would take its 200 for
    // the final status and publish the wrong head.
    apply(set(m_easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
    // libcurl writes its detailed message here during the transfer, and error_for prefers it to
    // the general text of the code.
    apply(set(m_easy, CURLOPT_ERRORBUFFER, m_error_buffer));
    apply(set(m_easy, CURLOPT_HEADERFUNCTION, &Transfer::header_callback));
    apply(set(m_easy, CURLOPT_HEADERDATA, static_cast<void*>(this)));
    apply(set(m_easy, CURLOPT_WRITEFUNCTION, &Transfer::write_callback));
    apply(set(m_easy, CURLOPT_WRITEDATA, static_cast<void*>(this)));
    apply(set(m_easy, CURLOPT_XFERINFOFUNCTION, &Transfer::progress_callback));
    apply(set(m_easy, CURLOPT_XFERINFODATA, static_cast<void*>(this)));
    // The progress callback is called only when this is 0. It is what notices an abort while no
    // data arrives.
    apply(set(m_easy, CURLOPT_NOPROGRESS, 0L));
    apply(set(m_easy, CURLOPT_PRIVATE, static_cast<void*>(this)));
    apply(set(m_easy, CURLOPT_OPENSOCKETFUNCTION, &Transfer::open_socket_callback));
    apply(set(m_easy, CURLOPT_OPENSOCKETDATA, static_cast<void*>(this)));
    if (m_header_list != nullptr) apply(set(m_easy, CURLOPT_HTTPHEADER, m_header_list));
    if (m_resolve_list != nullptr) apply(set(m_easy, CURLOPT_RESOLVE, m_resolve_list));
    // A secret goes only to a peer that is not another user's program on this machine: the
    // check looks at the connection itself, once it stands, whatever name led there.
    m_carries_secret = std::ranges::any_of(
        m_spec.headers, [](const HeaderField& field) { return field.sensitivity == Sensitivity::Sensitive; });
    if (m_spec.vetted) {
        // A proxy would resolve the name on its own; the connection must go where we looked.
        apply(set(m_easy, CURLOPT_PROXY, ""));
    }
    // The callback is needed only when there is something to check: a list of vetted addresses or
    // a sensitive header.
    if (m_spec.vetted || m_carries_secret) {
        apply(set(m_easy, CURLOPT_PREREQFUNCTION, &Transfer::prereq_callback));
        apply(set(m_easy, CURLOPT_PREREQDATA, static_cast<void*>(this)));
    }
    // libcurl reads 0 as its own default of 300 seconds, so a timeout of 0 ms is raised to 1 ms.
    if (m_spec.connect_timeout) {
        apply(set(m_easy, CURLOPT_CONNECTTIMEOUT_MS,
                  static_cast<long>(std::max<std::int64_t>(1, m_spec.connect_timeout->count()))));
    }
    // The option counts whole seconds and the cast rounds down: 1500 ms becomes 1, and 400 ms
    // becomes 0 and is raised to 1.
    if (m_spec.pool_idle_timeout) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*m_spec.pool_idle_timeout);
        apply(set(m_easy, CURLOPT_MAXAGE_CONN, static_cast<long>(std::max<std::int64_t>(1, seconds.count()))));
    }
    // HEAD needs NOBODY rather than just a custom method name: with the name alone libcurl would
    // wait for the body that Content-Length announces.
    if (m_spec.method == "HEAD") {
        apply(set(m_easy, CURLOPT_NOBODY, 1L));
    } else if (sends_body) {
        apply(set(m_easy, CURLOPT_POST, 1L));
        // The explicit size lets the body contain zero bytes; without it libcurl would measure the
        // data with strlen.
        apply(
            set(m_easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(m_spec.body->size())));
        // libcurl keeps this pointer and does not copy the data, so the body in m_spec must stay
        // alive and unchanged until the transfer ends.
        apply(set(m_easy, CURLOPT_POSTFIELDS, m_spec.body->data()));
        // Only the word in the request line changes; the request is still built as a POST. PUT,
        // PATCH and a DELETE with a body take this way.
        if (m_spec.method != "POST")
            apply(set(m_easy, CURLOPT_CUSTOMREQUEST, m_spec.method.c_str()));
    } else if (m_spec.method == "GET") {
        apply(set(m_easy, CURLOPT_HTTPGET, 1L));
    } else {
        // Methods without a body, such as DELETE or OPTIONS, are sent like a GET under another
        // name.
        apply(set(m_easy, CURLOPT_CUSTOMREQUEST, m_spec.method.c_str()));
    }
    if (rc != CURLE_OK) {
        return std::unexpected(EgressError::transport(
            EgressError::Kind::InvalidRequest,
            std::string("builder error: ") + curl::calls().easy_strerror(rc), m_spec.url.text()));
    }
    return {};
}

// Blocks until the head is published, the transfer fails or it is aborted. An abort wins even if
// the head has arrived, and a recorded error is preferred to one made from the reason.
std::expected<ResponseHead, EgressError> Transfer::wait_head() {
    const auto settled = [&] {
        return m_head.has_value() || m_error.has_value() || abort_reason() != AbortReason::None;
    };
    std::unique_lock lock(m_mutex);
    if (const WaitingNotice* notice = WaitingNotice::current()) {
        // A server that took the request and says nothing looks like a hung program: the
        // notice tells the user what is being waited for, and the wait goes on.
        if (!m_changed.wait_for(lock, notice->after(), settled)) {
            // The notice runs without the mutex, so the driver thread can publish the head
            // meanwhile. The wait below checks the state again before sleeping.
            lock.unlock();
            notice->notify(m_spec.url.host());
            lock.lock();
        }
    }
    m_changed.wait(lock, settled);
    if (const auto reason = abort_reason(); reason != AbortReason::None) {
        return std::unexpected(m_error ? *m_error : abort_error(reason));
    }
    if (m_head) return *m_head;
    // Neither a head nor an abort was found, so the wait can only have ended because m_error is
    // set.
    return std::unexpected(*m_error);
}

// Takes the next piece of the body, blocking while there is none; an empty optional means the body
// ended normally. The parameter resume is only ever set to true, so the caller starts it at false.
// When it is true, the caller has to pass the transfer to Driver::resume, or a paused transfer
// stays paused.
std::expected<std::optional<std::string>, EgressError> Transfer::next_chunk(bool& resume) {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] {
        return !m_chunks.empty() || m_done || m_error.has_value() ||
               abort_reason() != AbortReason::None;
    });
    const auto reason = abort_reason();
    // These reasons drop chunks still in the queue. After a timeout the queued chunks are
    // delivered first and the error follows once the queue is empty.
    if (reason == AbortReason::Cancelled || reason == AbortReason::Abandoned ||
        reason == AbortReason::ClientClosed || reason == AbortReason::TooLarge) {
        return std::unexpected(m_error ? *m_error : abort_error(reason));
    }
    if (!m_chunks.empty()) {
        std::string chunk = std::move(m_chunks.front());
        m_chunks.pop_front();
        // One request per pause is enough: m_resume_requested stays set until the driver has
        // handled it, so reading several chunks in a row posts a single command.
        if (m_paused && !m_resume_requested) {
            m_resume_requested = true;
            resume = true;
        }
        return std::optional<std::string>(std::move(chunk));
    }
    if (m_error) return std::unexpected(*m_error);
    if (reason != AbortReason::None) return std::unexpected(abort_error(reason));
    return std::optional<std::string>();
}

// The first reason wins and later ones leave it as it is. The result is true only if this call set
// the reason and the transfer had not ended, which tells Driver::abort whether a removal is still
// needed.
bool Transfer::request_abort(AbortReason reason) {
    int expected = static_cast<int>(AbortReason::None);
    const bool set_now = m_abort.compare_exchange_strong(expected, static_cast<int>(reason),
                                                         std::memory_order_acq_rel);
    // The reason is atomic, but the mutex is taken before notifying: otherwise a waiter that has
    // just tested its condition and is not yet asleep would miss the wakeup.
    std::lock_guard lock(m_mutex);
    m_changed.notify_all();
    return set_now && !m_done && !m_error;
}

bool Transfer::finished() const {
    std::lock_guard lock(m_mutex);
    return m_done || m_error.has_value();
}

// The idle clock starts when libcurl gets the transfer, so time spent in the command queue does
// not count toward the read timeout.
void Transfer::on_added(Clock::time_point now) {
    m_last_activity = now;
}

// Records the end once, either as m_done or as m_error; further calls change nothing. The abort
// reason is looked at first because libcurl reports an abort from a callback only as a general
// code, such as a write error.
void Transfer::finish(CURLcode code) {
    std::lock_guard lock(m_mutex);
    if (m_done || m_error) return;
    if (const auto reason = abort_reason(); reason != AbortReason::None) {
        m_error = abort_error(reason);
    } else if (code != CURLE_OK) {
        // error_for reads m_head, so it is called with the mutex held.
        m_error = error_for(code);
    } else if (!m_head) {
        m_error = EgressError::transport(EgressError::Kind::Io,
                                         "error sending request: no response head received",
                                         m_spec.url.text());
    } else {
        m_done = true;
    }
    m_changed.notify_all();
}

void Transfer::finish_aborted() {
    finish(CURLE_ABORTED_BY_CALLBACK);
}

// The handle goes before the lists because it still points to them. Nulling the members makes a
// second call do nothing, and a null handle tells the driver that a late Remove or Resume has no
// work left.
void Transfer::release_easy() {
    if (m_easy != nullptr) {
        curl::calls().easy_cleanup(m_easy);
        m_easy = nullptr;
    }
    if (m_header_list != nullptr) {
        curl::calls().slist_free_all(m_header_list);
        m_header_list = nullptr;
    }
    if (m_resolve_list != nullptr) {
        curl::calls().slist_free_all(m_resolve_list);
        m_resolve_list = nullptr;
    }
}

// The total deadline is tested first, so it is the reason reported when both limits have passed.
// It also runs on while the transfer is paused, unlike the read timeout.
AbortReason Transfer::timed_out(Clock::time_point now) const {
    if (m_spec.deadline && now >= *m_spec.deadline) return AbortReason::TotalTimeout;
    if (m_spec.read_timeout) {
        std::lock_guard lock(m_mutex);
        // A transfer paused on a full queue waits for its reader, not for the server.
        if (!m_paused && now - m_last_activity >= *m_spec.read_timeout) {
            return AbortReason::ReadTimeout;
        }
    }
    return AbortReason::None;
}

// The earlier of the two limits that timed_out tests, so the driver wakes in time for it. With a
// deadline in 800 ms and the idle limit in 300 ms it gives the latter; if paused, it gives the
// deadline.
std::optional<Clock::time_point> Transfer::next_deadline() const {
    std::optional<Clock::time_point> next = m_spec.deadline;
    if (m_spec.read_timeout) {
        std::lock_guard lock(m_mutex);
        if (!m_paused) {
            const auto idle_end = m_last_activity + *m_spec.read_timeout;
            if (!next || idle_end < *next) next = idle_end;
        }
    }
    return next;
}

// Runs on the driver thread. The flags are cleared and the mutex released before libcurl is told
// to continue, because on_body may run inside that call, lock the same mutex and set m_paused
// again.
void Transfer::resume(Clock::time_point now) {
    {
        std::lock_guard lock(m_mutex);
        if (!m_paused) {
            m_resume_requested = false;
            return;
        }
        m_paused = false;
        m_resume_requested = false;
    }
    // The time spent paused must not count as server silence, or a slow reader would cause a read
    // timeout right after the resume.
    m_last_activity = now;
    // May call the write callback at once with the data held back (and pause again).
    curl::calls().easy_pause(m_easy, CURLPAUSE_CONT);
}

curl_socket_t Transfer::open_socket_callback(void* self, curlsocktype, curl_sockaddr* address) {
    // The socket libcurl would open, kept from children the program starts, and with the reason
    // when there is none: libcurl only says it could not connect, which hides a process that
    // ran out of descriptors.
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    // Each attempt overwrites the last, so a failed address family followed by a socket that opens
    // leaves 0, and error_for then keeps libcurl's own text.
    static_cast<Transfer*>(self)->m_socket_errno = fd < 0 ? errno : 0;
    return fd < 0 ? CURL_SOCKET_BAD : fd;
}

int Transfer::prereq_callback(void* self, char* primary_ip, char*, int primary_port, int) {
    // Called once the connection stands (new or reused) and before a byte of the request leaves.
    auto* transfer = static_cast<Transfer*>(self);
    // An address that is missing or cannot be parsed fails both checks below, so the request is
    // refused rather than sent unchecked.
    const std::string_view connected = primary_ip != nullptr ? primary_ip : "";
    const auto address = IpAddress::parse(connected);
    if (transfer->m_spec.vetted) {
        const auto& vetted = *transfer->m_spec.vetted;
        // An empty vetted list matches nothing and refuses every connection. The address is kept
        // because libcurl's result says only that a callback stopped it; error_for builds the
        // message from it.
        if (!address || std::ranges::find(vetted, *address) == vetted.end()) {
            transfer->m_unvetted_address = std::string(connected);
            return CURL_PREREQFUNC_ABORT;
        }
    }
    if (transfer->m_carries_secret && !transfer->through_tunnel()) {
        // Through a proxy that reads the request (plain HTTP) the peer is the proxy, checked the
        // same way.
        if (!address || primary_port <= 0 || primary_port > 65535) {
            transfer->m_foreign_peer = fmt::format("the connected peer `{}` cannot be checked: nothing was sent", connected);
            return CURL_PREREQFUNC_ABORT;
        }
        if (auto own = check_peer_listener(*address, static_cast<std::uint16_t>(primary_port)); !own) {
            transfer->m_foreign_peer = std::move(own.error());
            return CURL_PREREQFUNC_ABORT;
        }
    }
    return CURL_PREREQFUNC_OK;
}

bool Transfer::through_tunnel() const {
    // A proxy that made a CONNECT tunnel only relays the TLS connection, verified for the
    // origin's name: it reads nothing of the request.
    long connect_code = 0;
    // If libcurl cannot tell, the answer is no tunnel, and the peer is then checked.
    if (curl::calls().easy_getinfo(m_easy, CURLINFO_HTTP_CONNECTCODE, &connect_code) != CURLE_OK) return false;
    // The code is 0 when no CONNECT was made. 200 / 100 gives 2 and counts as a tunnel, while 407
    // / 100 gives 4 and does not.
    return connect_code / 100 == 2 && m_spec.url.scheme() == "https";
}

std::size_t Transfer::header_callback(char* data, std::size_t size, std::size_t count, void* self) {
    // libcurl takes any return value other than size * count as a failure, so on_header reports
    // the whole line as taken even when it ignores it.
    return static_cast<Transfer*>(self)->on_header(std::string_view(data, size * count));
}

std::size_t Transfer::write_callback(char* data, std::size_t size, std::size_t count, void* self) {
    return static_cast<Transfer*>(self)->on_body(data, size * count);
}

int Transfer::progress_callback(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto* transfer = static_cast<Transfer*>(self);
    // A nonzero result makes libcurl end the transfer; finish then replaces its code with the
    // error for the abort reason.
    if (transfer->abort_reason() != AbortReason::None) return 1;
    if (ulnow != transfer->m_uploaded) {
        // Sending the body counts as activity: a large upload is not an idle connection.
        transfer->m_uploaded = ulnow;
        transfer->m_last_activity = Clock::now();
    }
    return 0;
}

// Receives one header line per call and collects the fields in m_incoming. The head becomes
// visible to wait_head only at the blank line that closes a final status.
std::size_t Transfer::on_header(std::string_view raw) {
    const std::size_t taken = raw.size();
    m_last_activity = Clock::now();
    if (m_head_published) return taken; // trailers of a chunked body
    std::string_view line = raw;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);

    if (line.starts_with("HTTP/")) {
        // A new status line: 1xx interim heads are replaced by the final one.
        m_status = 0;
        m_incoming.clear();
        // For "HTTP/1.1 200 OK" the first space is at index 8, so the three characters from index
        // 9 give 200. If no number can be read the status stays 0, and the blank line publishes
        // nothing.
        if (const auto space = line.find(' '); space != std::string_view::npos) {
            const std::string_view code = line.substr(space + 1, 3);
            std::from_chars(code.data(), code.data() + code.size(), m_status);
        }
        return taken;
    }
    if (line.empty()) {
        // The blank line after an interim 1xx head is passed over, and the next status line clears
        // the fields it collected.
        if (m_status >= 200) {
            m_head_published = true;
            std::lock_guard lock(m_mutex);
            m_head = ResponseHead{m_status, take_incoming()};
            m_changed.notify_all();
        }
        return taken;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !m_incoming.empty()) {
        // An obsolete folded continuation line: part of the previous field's value.
        m_incoming.back().value += ' ';
        m_incoming.back().value += trim_ows(line);
        return taken;
    }
    // The first colon separates name and value, so "Date: 10:20:30" keeps the later colons in its
    // value. A line without a colon is dropped.
    if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        m_incoming.push_back({std::string(trim_ows(line.substr(0, colon))),
                              std::string(trim_ows(line.substr(colon + 1)))});
    }
    return taken;
}

// Moves the collected fields out and leaves m_incoming empty.
Headers Transfer::take_incoming() {
    Headers headers;
    for (auto& field : m_incoming)
        headers.append(std::move(field.name), std::move(field.value));
    m_incoming.clear();
    return headers;
}

// Queues one chunk for next_chunk, or refuses it when the queue is full. It shares the queue, the
// pause flag and the head with the reading thread, hence the lock.
std::size_t Transfer::on_body(const char* data, std::size_t size) {
    if (abort_reason() != AbortReason::None) return 0; // libcurl ends with a write error
    std::lock_guard lock(m_mutex);
    // Body data can arrive without a published head, as in a reply that has no header lines.
    // Readers still get a head first, made from whatever was collected.
    if (!m_head) {
        m_head_published = true;
        m_head = ResponseHead{m_status, take_incoming()};
    }
    if (m_chunks.size() >= stream_queue_chunks) {
        // The reader is behind: libcurl keeps this data and stops reading the connection until
        // the reader makes room and the driver resumes the transfer.
        m_paused = true;
        // The data is not queued, because libcurl delivers the same bytes again after the resume;
        // storing them here would duplicate them.
        return CURL_WRITEFUNC_PAUSE;
    }
    // An empty piece is not queued, so readers never receive an empty chunk.
    if (size > 0) m_chunks.emplace_back(data, size);
    m_last_activity = Clock::now();
    m_changed.notify_all();
    return size;
}

// Turns a libcurl failure into the caller's error. The refusals stored by prereq_callback come
// first, since the code alone would hide why the connection was rejected.
EgressError Transfer::error_for(CURLcode code) const {
    if (m_foreign_peer) return EgressError::denied(*m_foreign_peer);
    if (m_unvetted_address) {
        return EgressError::transport(
            EgressError::Kind::Connect,
            fmt::format("error trying to connect: connected address `{}` is not one of the "
                        "vetted addresses",
                        *m_unvetted_address),
            m_spec.url.text());
    }
    std::string detail =
        m_error_buffer[0] != '\0' ? std::string(m_error_buffer) : curl::calls().easy_strerror(code);
    if (code == CURLE_COULDNT_CONNECT && m_socket_errno != 0)
        detail = "could not open a socket: " +
                 qorva_base::io_error_display(std::error_code(m_socket_errno, std::system_category()));
    // The URL appears once, after the " for url (" marker, where text_without_url can cut it;
    // should libcurl's own text name it too, it names the host instead.
    const std::string& url = m_spec.url.text();
    for (auto at = detail.find(url); at != std::string::npos; at = detail.find(url, at)) {
        detail.replace(at, url.size(), m_spec.url.host());
        // Continues after the inserted host, so the replacement itself is not searched again.
        at += m_spec.url.host().size();
    }
    const auto kind = kind_of(code);
    std::string message;
    switch (kind) {
    case EgressError::Kind::Connect:
        message = "error trying to connect: " + detail;
        break;
    case EgressError::Kind::Timeout:
        message = "operation timed out: " + detail;
        break;
    case EgressError::Kind::Tls:
        message = "TLS error: " + detail;
        break;
    case EgressError::Kind::InvalidRequest:
        message = "builder error: " + detail;
        break;
    default:
        // Whether the head has arrived tells the two phases apart: a lost connection before it is
        // a sending error, one after it a body error.
        message = (m_head ? "error reading response body: " : "error sending request: ") + detail;
        break;
    }
    return EgressError::transport(kind, std::move(message), m_spec.url.text());
}

// Gives the error for a transfer stopped from this side. Cancelled and None share the general text
// at the end.
EgressError Transfer::abort_error(AbortReason reason) const {
    using Kind = EgressError::Kind;
    const auto& url = m_spec.url.text();
    switch (reason) {
    case AbortReason::ReadTimeout:
        return EgressError::transport(
            Kind::Timeout,
            fmt::format("operation timed out: no data received for {} ms",
                        m_spec.read_timeout ? m_spec.read_timeout->count() : 0),
            url);
    case AbortReason::TotalTimeout:
        return EgressError::transport(
            Kind::Timeout,
            fmt::format("operation timed out: the request took longer than {} ms",
                        m_spec.total_timeout ? m_spec.total_timeout->count() : 0),
            url);
    case AbortReason::TooLarge:
        return EgressError::transport(Kind::TooLarge, "response body too large", url);
    case AbortReason::Abandoned:
        return EgressError::transport(Kind::Cancelled, "response stream closed", url);
    case AbortReason::ClientClosed:
        return EgressError::transport(Kind::Cancelled, "HTTP client closed", url);
    case AbortReason::NoThread:
        return EgressError::transport(
            Kind::Io, qorva_base::ThreadStartError(std::error_code(EAGAIN, std::system_category())).display(), url);
    case AbortReason::Cancelled:
    case AbortReason::None:
        break;
    }
    return EgressError::transport(Kind::Cancelled, "request cancelled", url);
}

// ---------------------------------------------------------------------------------------------
// Driver

namespace {
/// How long the driver thread stays with nothing to drive before it leaves.
constexpr std::chrono::seconds kDriverQuietExit{5};
} // namespace

Driver::Driver() = default;

// Stops the thread and waits for it before touching m_commands or the multi handle, which it uses.
// The multi handle goes last, once no transfer is attached to it.
Driver::~Driver() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    if (m_thread.joinable()) {
        curl::calls().multi_wakeup(m_multi);
        m_thread.join();
    }
    // Transfers handed over after the thread had stopped never ran.
    for (auto& command : m_commands) {
        if (command.kind == CommandKind::Add) {
            command.transfer->request_abort(AbortReason::ClientClosed);
            command.transfer->finish_aborted();
            command.transfer->release_easy();
        }
    }
    if (m_multi != nullptr) curl::calls().multi_cleanup(m_multi);
}

void Driver::start(std::shared_ptr<Transfer> transfer) {
    post({CommandKind::Add, std::move(transfer)});
}

// Only the call that really set the reason posts a removal, so repeated aborts of one transfer
// queue a single Remove.
void Driver::abort(const std::shared_ptr<Transfer>& transfer, AbortReason reason) {
    if (transfer->request_abort(reason)) post({CommandKind::Remove, transfer});
}

// Passed on as a command because unpausing has to happen on the thread that drives the handle.
void Driver::resume(const std::shared_ptr<Transfer>& transfer) {
    post({CommandKind::Resume, transfer});
}

// Queues a command and makes sure a thread is there to run it, starting one on first use or after
// a quiet exit. An Add that cannot be accepted is failed on the spot, so that wait_head does not
// block forever.
void Driver::post(Command command) {
    {
        std::lock_guard lock(m_mutex);
        // Remove and Resume can be dropped here, because the stopping thread ends all its active
        // transfers itself.
        if (m_stopping) {
            if (command.kind == CommandKind::Add) {
                command.transfer->request_abort(AbortReason::ClientClosed);
                command.transfer->finish_aborted();
                command.transfer->release_easy();
            }
            return;
        }
        // The multi handle is made with the first transfer, so that making a client needs no
        // libcurl (a configured transfer means it is loaded).
        if (m_multi == nullptr) m_multi = curl::calls().multi_init();
        if (m_multi == nullptr) {
            if (command.kind == CommandKind::Add) {
                command.transfer->request_abort(AbortReason::ClientClosed);
                command.transfer->finish_aborted();
                command.transfer->release_easy();
            }
            return;
        }
        m_commands.push_back(std::move(command));
        // The thread sets m_thread_left under this mutex and takes it no more, so joining while
        // holding it cannot deadlock.
        if (m_thread_left && m_thread.joinable()) {
            m_thread.join(); // it has returned already, or is about to
            m_thread_left = false;
        }
        // A new thread locks m_mutex first and so waits until this call leaves the block; by then
        // the command is queued and m_thread is set.
        if (!m_thread.joinable()) {
            auto started = qorva_base::start_thread([this] { run(); });
            if (!started) {
                // Nothing drives the transfers now: what was asked is done here, and a new
                // transfer fails with the shortage rather than waiting for a thread that never
                // comes. This may run in a destructor: nothing here throws.
                std::vector<Command> left;
                left.swap(m_commands);
                for (auto& pending : left) {
                    const auto& transfer = pending.transfer;
                    if (pending.kind == CommandKind::Add) {
                        transfer->request_abort(AbortReason::NoThread);
                        transfer->finish_aborted();
                        transfer->release_easy();
                    } else if (pending.kind == CommandKind::Remove && transfer->easy() != nullptr) {
                        remove(transfer->easy(), /*aborted=*/true);
                    }
                }
                return;
            }
            m_thread = std::move(*started);
        }
    }
    // multi_wakeup may be called from another thread. If the driver is not polling yet, its next
    // poll returns at once, so a command posted just before it is not delayed.
    curl::calls().multi_wakeup(m_multi);
}

// Ends a transfer early. A handle no longer in m_active is ignored, so a removal that comes after
// the normal end has no effect.
void Driver::remove(CURL* easy, bool aborted) {
    const auto it = m_active.find(easy);
    if (it == m_active.end()) return;
    // This copy keeps the transfer alive after the erase below, which may drop the last other
    // reference.
    const auto transfer = it->second;
    m_active.erase(it);
    // libcurl wants a handle taken out of the multi handle before it is cleaned up, so this comes
    // before release_easy.
    curl::calls().multi_remove_handle(m_multi, easy);
    if (aborted) transfer->finish_aborted();
    transfer->release_easy();
}

// Each round takes the posted commands, lets libcurl work, collects finished and expired
// transfers, then sleeps until the next event. m_active belongs to this thread while it runs, so
// it is used without the lock.
void Driver::run() {
    auto quiet_since = Clock::now();
    for (;;) {
        std::vector<Command> commands;
        bool stopping = false;
        {
            std::lock_guard lock(m_mutex);
            if (m_commands.empty() && m_active.empty() && !m_stopping) {
                if (Clock::now() - quiet_since >= kDriverQuietExit) {
                    // The flag is set under the same lock that found the queue empty: a command is
                    // either seen here or posted after the flag, in which case post starts a new
                    // thread.
                    m_thread_left = true;
                    return;
                }
            } else {
                quiet_since = Clock::now();
            }
            // The commands are taken out under the lock and carried out without it, so posting
            // threads are not held up by libcurl.
            commands.swap(m_commands);
            stopping = m_stopping;
        }
        auto now = Clock::now();
        // Order is kept: an Add and a Remove for the same transfer in one batch first attach it
        // and then detach it.
        for (auto& command : commands) {
            const auto& transfer = command.transfer;
            switch (command.kind) {
            case CommandKind::Add:
                if (transfer->abort_reason() != AbortReason::None ||
                    curl::calls().multi_add_handle(m_multi, transfer->easy()) != CURLM_OK) {
                    // Supplies a reason when libcurl refused the handle. A transfer aborted while
                    // queued keeps its earlier reason.
                    transfer->request_abort(AbortReason::ClientClosed);
                    transfer->finish_aborted();
                    transfer->release_easy();
                    break;
                }
                transfer->on_added(now);
                // libcurl holds only raw pointers to the transfer; this shared reference keeps it
                // alive while callbacks can still reach it.
                m_active.emplace(transfer->easy(), transfer);
                break;
            case CommandKind::Remove:
                if (transfer->easy() != nullptr) remove(transfer->easy(), /*aborted=*/true);
                break;
            case CommandKind::Resume:
                if (transfer->easy() != nullptr && m_active.contains(transfer->easy())) {
                    transfer->resume(now);
                }
                break;
            }
        }
        // Comes after the commands, so transfers added in the last batch are ended too.
        if (stopping) {
            std::vector<CURL*> handles;
            for (const auto& [easy, transfer] : m_active) {
                transfer->request_abort(AbortReason::ClientClosed);
                // The handles are collected first because remove erases from m_active, which would
                // break the loop over it.
                handles.push_back(easy);
            }
            for (CURL* easy : handles)
                remove(easy, /*aborted=*/true);
            return;
        }

        int running = 0;
        // The transfer callbacks run inside this call, on this thread.
        curl::calls().multi_perform(m_multi, &running);
        int left = 0;
        while (CURLMsg* message = curl::calls().multi_info_read(m_multi, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            const auto it = m_active.find(message->easy_handle);
            if (it == m_active.end()) continue;
            const auto transfer = it->second;
            // The result is copied now because the message is no longer valid once its handle is
            // removed from the multi handle.
            const CURLcode result = message->data.result;
            m_active.erase(it);
            curl::calls().multi_remove_handle(m_multi, message->easy_handle);
            transfer->finish(result);
            transfer->release_easy();
        }

        now = Clock::now();
        std::vector<CURL*> expired;
        for (const auto& [easy, transfer] : m_active) {
            const auto reason = transfer->timed_out(now);
            if (reason != AbortReason::None) {
                // If another thread aborted first, its reason stays; the transfer is removed
                // either way.
                transfer->request_abort(reason);
                expired.push_back(easy);
            } else if (transfer->abort_reason() != AbortReason::None) {
                expired.push_back(easy); // aborted from a callback's answer
            }
        }
        for (CURL* easy : expired)
            remove(easy, /*aborted=*/true);

        long curl_wait = -1;
        curl::calls().multi_timeout(m_multi, &curl_wait);
        // A value of -1 means libcurl has no timer, so the sleep is 1000 ms, which is also the
        // upper limit: 40 stays 40 and 5000 becomes 1000.
        auto wait = std::chrono::milliseconds(curl_wait < 0 ? 1000 : std::min(curl_wait, 1000L));
        for (const auto& [easy, transfer] : m_active) {
            if (const auto deadline = transfer->next_deadline()) {
                // Rounded up so that the poll does not end just before the deadline and spin: 12.3
                // ms gives 13. A deadline already passed gives 0.
                const auto until = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
                wait = std::min(wait, std::max(until, std::chrono::milliseconds(0)));
            }
        }
        curl::calls().multi_poll(m_multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
}

} // namespace qorva_egress::detail

namespace qorva_egress {

// The load result is dropped because configure calls curl::load again and reports a failure there.
// The OpenSSL cleanup affects only the calling thread.
void load_http_library() {
    (void)curl::load();
    // libcurl's initialisation gave this thread OpenSSL state of its own. A worker of the
    // blocking pool may still be ending when the process exits, before its thread-exit
    // handlers free that state: it goes now (OpenSSL makes it again should the thread need it).
    OPENSSL_thread_stop();
}

} // namespace qorva_egress
