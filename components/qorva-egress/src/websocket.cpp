/*
 * Offers a blocking WebSocket client on top of asynchronous Asio and Beast operations. connect
 * parses the URL, then resolves, dials, does the TLS handshake for wss and the upgrade, each as
 * one operation that Impl::run drives to its end on the caller's thread. read_until and send_text
 * use the same loop, so a read left pending by a deadline can complete during a later send and
 * wait in read_result. Cancelling a waiting read or send closes the socket and ends the connection
 * for good: the error is kept in failed and later calls return it. Impl has no lock, so calls on
 * one connection must not overlap.
 */
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <openssl/ssl.h>
#include <qorva_egress/websocket.hpp>
#include <qorva_runtime/cancel.hpp>

namespace qorva_egress {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// The host is kept without the brackets of an IPv6 literal. After a successful parse no text field
// is empty, because port and target get defaults.
struct WsUrl {
    bool tls = false;
    std::string host;
    std::string port;
    std::string target;
};

std::optional<WsUrl> parse_ws_url(std::string_view text) {
    WsUrl url;
    auto starts = [&](std::string_view prefix) {
        if (text.size() < prefix.size()) return false;
        for (std::size_t i = 0; i < prefix.size(); ++i) {
            // The cast matters because tolower is undefined for a negative char. Only the text is
            // folded, so the prefix has to be given in lower case.
            if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
        }
        return true;
    };
    std::string_view rest;
    if (starts("wss://")) {
        url.tls = true;
        rest = text.substr(6);
    } else if (starts("ws://")) {
        rest = text.substr(5);
    } else {
        return std::nullopt;
    }
    const auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (const auto hash = target.find('#'); hash != std::string_view::npos)
        target = target.substr(0, hash);
    if (authority.find('@') != std::string_view::npos) return std::nullopt;
    std::string_view host = authority;
    std::string_view port;
    // Brackets are handled first because an IPv6 address has colons of its own: "[::1]:9000" gives
    // host "::1" and port "9000". Anything but a colon after the closing bracket is refused.
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return std::nullopt;
            port = authority.substr(close + 2);
        }
    } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) return std::nullopt;
    for (char c : port) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    url.host = std::string(host);
    // An empty port takes the scheme's default, whether or not the colon was written.
    url.port = port.empty() ? std::string(url.tls ? "443" : "80") : std::string(port);
    url.target = target.empty() ? std::string("/") : std::string(target);
    if (url.target.front() == '?') url.target.insert(0, "/");
    return url;
}

// Ways in which a connection ends without a close frame. start_read reports these as Closed and
// other failures as Io.
bool stream_ended(const boost::system::error_code& ec) {
    return ec == asio::error::eof || ec == beast::http::error::end_of_stream ||
           ec == asio::ssl::error::stream_truncated || ec == asio::error::connection_reset;
}

} // namespace

// WebSocket holds this by pointer, so moving a WebSocket leaves it in place; a pending read's
// handler captures its address and that of the stream. The loop and the TLS context are declared
// before the resolver and streams that refer to them, and so are destroyed after them.
struct WebSocket::Impl {
    using PlainStream = websocket::stream<beast::tcp_stream>;
    // asio's TLS stream rather than Beast's wrapper of it: Boost 1.81's wrapper declares its
    // teardown twice, which clang refuses as ambiguous.
    using TlsStream = websocket::stream<asio::ssl::stream<beast::tcp_stream>>;

    asio::io_context ioc{1};
    asio::ssl::context ssl{asio::ssl::context::tls_client};
    std::unique_ptr<tcp::resolver> resolver;
    std::unique_ptr<PlainStream> plain;
    std::unique_ptr<TlsStream> tls;
    beast::flat_buffer buffer;
    // True from the start of an async_read until its handler runs, which can span several
    // read_until calls. Beast allows one outstanding read per stream.
    bool reading = false;
    // A finished read that has not been collected yet. No further read starts while it is set, so
    // at most one result waits here.
    std::optional<std::expected<WsFrame, WebSocketError>> read_result;
    // The lasting error of the connection, tested first by read_until and send_text.
    std::optional<WebSocketError> failed;

    // Needs one of the two streams to exist. The callable has to be generic, since the streams
    // have different types.
    template <class F> decltype(auto) with_stream(F&& f) {
        if (tls) return f(*tls);
        return f(*plain);
    }

    // Closing makes pending operations complete with an error, which is how a cancelled wait comes
    // to an end. Errors from closing itself are ignored.
    void close_socket() {
        boost::system::error_code ec;
        if (resolver) resolver->cancel();
        if (tls) beast::get_lowest_layer(*tls).socket().close(ec);
        if (plain) beast::get_lowest_layer(*plain).socket().close(ec);
    }

    enum class Run { Done, Deadline, Cancelled };

    /// Runs the I/O loop on this thread until `done()`, the deadline or the token.
    template <class Done>
    Run run(Done done, std::optional<Clock::time_point> deadline,
            const qorva_runtime::CancelToken& cancel) {
        // Whichever thread cancels, the callback only posts to the loop. The socket is then closed
        // by the thread that runs the loop, and the posted handler wakes a blocked run_one.
        auto registration =
            cancel.on_cancel([this] { asio::post(ioc, [this] { close_socket(); }); });
        while (!done()) {
            // Tested before each wait, so a token that was cancelled before the call is noticed
            // without blocking.
            if (cancel.is_cancelled()) {
                close_socket();
                return Run::Cancelled;
            }
            // A loop that has run out of work is stopped, and run_one then returns 0 at once until
            // it is restarted.
            if (ioc.stopped()) ioc.restart();
            const std::size_t handled = deadline ? ioc.run_one_until(*deadline) : ioc.run_one();
            if (handled == 0 && !done()) {
                if (cancel.is_cancelled()) continue;
                if (deadline && Clock::now() >= *deadline) return Run::Deadline;
                if (!deadline) return Run::Done; // nothing pending: the caller sees !done()
            }
        }
        return Run::Done;
    }

    // A cancelled operation fails with an ordinary I/O error because its socket was closed, so the
    // token is asked before the code is believed.
    WebSocketError error_of(const boost::system::error_code& ec,
                            const qorva_runtime::CancelToken& cancel, WebSocketError::Kind kind) {
        if (cancel.is_cancelled()) return {WebSocketError::Kind::Cancelled, "cancelled"};
        return {kind, ec.message()};
    }

    void start_read() {
        if (reading || read_result) return;
        reading = true;
        with_stream([this](auto& stream) {
            stream.async_read(buffer, [this, &stream](boost::system::error_code ec, std::size_t) {
                reading = false;
                if (!ec) {
                    WsFrame frame;
                    frame.kind = stream.got_text() ? WsFrameKind::Text : WsFrameKind::Binary;
                    frame.payload = beast::buffers_to_string(buffer.data());
                    // The buffer is reused and async_read appends to it; without this the next
                    // payload would begin with the current one.
                    buffer.consume(buffer.size());
                    read_result = std::move(frame);
                } else if (ec == websocket::error::closed) {
                    // A proper close is passed on as a last frame carrying the peer's reason, not
                    // as an error.
                    const auto& reason = stream.reason().reason;
                    read_result =
                        WsFrame{WsFrameKind::Close, std::string(reason.data(), reason.size())};
                } else if (stream_ended(ec)) {
                    read_result = std::unexpected(
                        WebSocketError(WebSocketError::Kind::Closed, "stream ended"));
                } else {
                    read_result =
                        std::unexpected(WebSocketError(WebSocketError::Kind::Io, ec.message()));
                }
            });
        });
    }
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&&) noexcept = default;
WebSocket::~WebSocket() = default;

// Each step starts one operation whose handler fills ec and done, then runs the loop until done.
// Those handlers refer to locals of this function. On an early return Impl is destroyed as well,
// and an io_context discards handlers that have not run without calling them.
std::expected<WebSocket, WebSocketError>
WebSocket::connect(std::string_view url_text, const qorva_runtime::CancelToken& cancel,
                   WebSocketOptions options) {
    const auto url = parse_ws_url(url_text);
    if (!url) {
        return std::unexpected(WebSocketError(WebSocketError::Kind::InvalidUrl,
                                              "invalid WebSocket URL: " + std::string(url_text)));
    }
    auto impl = std::make_unique<Impl>();
    Impl& s = *impl;
    using Kind = WebSocketError::Kind;
    auto fail = [&](const boost::system::error_code& ec) {
        return std::unexpected(s.error_of(ec, cancel, Kind::Connect));
    };
    auto cancelled = [] { return std::unexpected(WebSocketError(Kind::Cancelled, "cancelled")); };

    // Resolve.
    s.resolver = std::make_unique<tcp::resolver>(s.ioc);
    boost::system::error_code ec;
    bool done = false;
    tcp::resolver::results_type endpoints;
    s.resolver->async_resolve(url->host, url->port,
                              [&](boost::system::error_code e, tcp::resolver::results_type r) {
                                  ec = e;
                                  endpoints = std::move(r);
                                  done = true;
                              });
    if (s.run([&] { return done; }, std::nullopt, cancel) == Impl::Run::Cancelled)
        return cancelled();
    if (ec) return fail(ec);
    s.resolver.reset();

    // TCP (and TLS).
    if (url->tls) {
        s.ssl.set_default_verify_paths(ec);
        s.ssl.set_verify_mode(asio::ssl::verify_peer);
        s.tls = std::make_unique<Impl::TlsStream>(s.ioc, s.ssl);
        auto& ssl_stream = s.tls->next_layer();
        // The name travels in the first TLS message, so it has to be set before the handshake;
        // servers with several certificates choose by it.
        if (!SSL_set_tlsext_host_name(ssl_stream.native_handle(), url->host.c_str())) {
            return std::unexpected(
                WebSocketError(Kind::Connect, "TLS: cannot set the server name"));
        }
        // verify_peer has the certificate chain checked; this callback also ties the certificate
        // to the requested host.
        ssl_stream.set_verify_callback(asio::ssl::host_name_verification(url->host));
    } else {
        s.plain = std::make_unique<Impl::PlainStream>(s.ioc);
    }
    done = false;
    s.with_stream([&](auto& stream) {
        auto& lowest = beast::get_lowest_layer(stream);
        // One limit of 30 seconds covers the TCP connect and the TLS handshake together, as the
        // timer sits on the lowest layer and is not set again before the upgrade.
        lowest.expires_after(std::chrono::seconds(30));
        lowest.async_connect(endpoints, [&](boost::system::error_code e, const tcp::endpoint&) {
            ec = e;
            done = true;
        });
    });
    if (s.run([&] { return done; }, std::nullopt, cancel) == Impl::Run::Cancelled)
        return cancelled();
    if (ec) return fail(ec);
    if (s.tls) {
        done = false;
        s.tls->next_layer().async_handshake(asio::ssl::stream_base::client,
                                            [&](boost::system::error_code e) {
                                                ec = e;
                                                done = true;
                                            });
        if (s.run([&] { return done; }, std::nullopt, cancel) == Impl::Run::Cancelled)
            return cancelled();
        if (ec) return fail(ec);
    }

    // The upgrade.
    const bool default_port = url->port == (url->tls ? "443" : "80");
    const std::string host_header = default_port ? url->host : url->host + ":" + url->port;
    done = false;
    s.with_stream([&](auto& stream) {
        // The WebSocket layer has timers of its own from here on. The earlier TCP limit would
        // otherwise keep running and cut off the open connection.
        beast::get_lowest_layer(stream).expires_never();
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = std::chrono::seconds(30);
        // A quiet connection is left open and no pings are sent, so how long to wait for data is
        // up to the caller's deadline.
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        stream.set_option(timeouts);
        stream.read_message_max(options.max_message_bytes);
        // Sends each message as a single frame instead of splitting it.
        stream.auto_fragment(false);
        stream.async_handshake(host_header, url->target, [&](boost::system::error_code e) {
            ec = e;
            done = true;
        });
    });
    if (s.run([&] { return done; }, std::nullopt, cancel) == Impl::Run::Cancelled)
        return cancelled();
    if (ec) return fail(ec);
    return WebSocket(std::move(impl));
}

// An empty optional means that the deadline passed. The read stays pending and the next call picks
// it up again, so a message that is half received at the deadline is not lost.
std::expected<std::optional<WsFrame>, WebSocketError>
WebSocket::read_until(Clock::time_point deadline, const qorva_runtime::CancelToken& cancel) {
    Impl& s = *m_impl;
    if (s.failed) return std::unexpected(*s.failed);
    s.start_read();
    const auto ran = s.run([&] { return s.read_result.has_value(); }, deadline, cancel);
    // A token that fires just as the deadline passes counts as cancelled, not as a timeout. A
    // result that has already arrived is still handled below.
    if (ran == Impl::Run::Cancelled || (cancel.is_cancelled() && !s.read_result)) {
        s.failed = WebSocketError(WebSocketError::Kind::Cancelled, "cancelled");
        return std::unexpected(*s.failed);
    }
    if (ran == Impl::Run::Deadline) return std::optional<WsFrame>();
    if (!s.read_result) {
        s.failed = WebSocketError(WebSocketError::Kind::Io, "no read in progress");
        return std::unexpected(*s.failed);
    }
    auto result = std::move(*s.read_result);
    s.read_result.reset();
    if (!result) {
        s.failed = result.error();
        if (cancel.is_cancelled())
            s.failed = WebSocketError(WebSocketError::Kind::Cancelled, "cancelled");
        return std::unexpected(*s.failed);
    }
    // The Close frame itself is returned once; calls after it get the Closed error.
    if (result->kind == WsFrameKind::Close) {
        s.failed = WebSocketError(WebSocketError::Kind::Closed, "close frame");
    }
    return std::optional<WsFrame>(std::move(*result));
}

// The 24 hours are not a limit for the caller: when they pass, the loop waits again on the same
// pending read.
std::expected<WsFrame, WebSocketError> WebSocket::read(const qorva_runtime::CancelToken& cancel) {
    for (;;) {
        auto frame = read_until(Clock::now() + std::chrono::hours(24), cancel);
        if (!frame) return std::unexpected(std::move(frame.error()));
        if (*frame) return std::move(**frame);
    }
}

// The write works on the caller's text without copying it, so the function must not return before
// the handler has run.
std::expected<void, WebSocketError> WebSocket::send_text(std::string_view text,
                                                         const qorva_runtime::CancelToken& cancel) {
    Impl& s = *m_impl;
    if (s.failed) return std::unexpected(*s.failed);
    bool done = false;
    boost::system::error_code ec;
    s.with_stream([&](auto& stream) {
        stream.text(true);
        stream.async_write(asio::buffer(text.data(), text.size()),
                           [&](boost::system::error_code e, std::size_t) {
                               ec = e;
                               done = true;
                           });
    });
    // The run has no deadline, so Done without done means that the loop had nothing left to do.
    // That is treated like a cancellation.
    if (s.run([&] { return done; }, std::nullopt, cancel) == Impl::Run::Cancelled || !done) {
        s.failed = WebSocketError(WebSocketError::Kind::Cancelled, "cancelled");
        // The write's handler refers to this frame: let it finish (aborted) before returning.
        s.ioc.restart();
        // Ends when the write's handler has set done, or when the loop has no work left.
        while (!done && s.ioc.run_one() > 0) {
        }
        return std::unexpected(*s.failed);
    }
    if (ec) return std::unexpected(s.error_of(ec, cancel, WebSocketError::Kind::Io));
    return {};
}

} // namespace qorva_egress
