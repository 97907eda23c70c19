/*
 * Builds HTTP clients and requests and carries each request from policy check to response. A
 * request is validated and merged with the client's settings, then sent hop by hop: the egress
 * policy is asked, the address guard vets the host, a transfer is handed to the driver, and a
 * redirect sends the loop round again with a rewritten request. The result is a stream whose state
 * owns the transfer, and plain sending just reads that stream to its end. Copies of a client share
 * one policy and one driver. Builder mistakes are kept and come out as errors on build or send.
 */
#include "transfer.hpp"

#include <arpa/inet.h>
#include <charconv>
#include <cstdlib>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <qorva_base/base64.hpp>
#include <qorva_base/log.hpp>
#include <qorva_egress/client.hpp>
#include <qorva_egress/url.hpp>
#include <qorva_json/writer.hpp>
#include <qorva_runtime/cancel.hpp>
#include <utility>

#ifndef QORVA_PROGRAM_VERSION
// Must be a string literal, because it is joined to the user agent text at compile time.
#define QORVA_PROGRAM_VERSION "0.10.0"
#endif

namespace qorva_egress {

using detail::AbortReason;
using qorva_runtime::CancelRegistration;
using qorva_runtime::CancelToken;

namespace {

constexpr std::string_view log_target = "qorva_egress::client";
constexpr std::string_view user_agent_text = "quorvel-core/" QORVA_PROGRAM_VERSION;
// A redirect's own body is read and dropped so that its connection can be reused; a larger one
// is not worth the wait and the connection is closed instead.
constexpr std::size_t redirect_body_drain_bytes = 64 * 1024;

EgressError builder_error(std::string detail, std::optional<std::string> url = std::nullopt) {
    return EgressError::transport(EgressError::Kind::InvalidRequest, "builder error: " + detail,
                                  std::move(url));
}

// The characters HTTP allows in a token. Setting bit 0x20 folds upper case onto lower case: 'A'
// (0x41) becomes 'a' (0x61), while '@' becomes '`' and stays outside the range.
bool is_token_char(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
        return true;
    default:
        return false;
    }
}

// An empty text is no token. The cast keeps bytes from 0x80 up from turning negative where char is
// signed.
bool is_token(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return is_token_char(static_cast<unsigned char>(c));
    });
}

// Bytes 0x00-0x08, 0x0A-0x1F and 0x7F cannot travel in a header value (a tab can).
bool is_valid_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7F;
    });
}

// The error for a bad value names the header but leaves the value out, since it may be a
// credential.
std::optional<EgressError> check_header(std::string_view name, std::string_view value) {
    if (!is_token(name)) return builder_error("invalid HTTP header name");
    if (!is_valid_header_value(value)) {
        return builder_error(fmt::format("invalid HTTP header value (`{}`)", name));
    }
    return std::nullopt;
}

/// The Basic credentials a URL carries, as an Authorization value; nullopt without any.
std::optional<std::string> basic_credentials(const Url& url) {
    const std::string user = url.user().value_or("");
    // A password without a user still counts, and a user without a password is encoded as "user:".
    if (user.empty() && !url.password()) return std::nullopt;
    return "Basic " + qorva_base::base64_encode(user + ":" + url.password().value_or(""));
}

/// An IP address text (a ":port" suffix and brackets dropped) in the form CURLOPT_RESOLVE wants:
/// IPv4 as is, IPv6 in brackets. nullopt when it is not an IP address.
std::optional<std::string> resolve_address(std::string_view text) {
    std::string host(text);
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        if (close == std::string::npos) return std::nullopt;
        host = host.substr(1, close - 1);
    } else if (std::count(host.begin(), host.end(), ':') == 1) {
        // A bare IPv6 address has at least two colons, so a single one marks a port.
        host = host.substr(0, host.find(':')); // "1.2.3.4:80"
    }
    unsigned char buffer[16];
    if (inet_pton(AF_INET, host.c_str(), buffer) == 1) return host;
    if (inet_pton(AF_INET6, host.c_str(), buffer) == 1) return "[" + host + "]";
    return std::nullopt;
}

// Changes ASCII letters only and does not depend on the locale.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Other 3xx answers, such as 304, go to the caller as ordinary responses.
bool is_followable_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

EgressError cancelled_error(const std::string& url) {
    return EgressError::transport(EgressError::Kind::Cancelled, "request cancelled", url);
}

EgressError too_large_error(std::size_t limit, const std::string& url) {
    return EgressError::transport(EgressError::Kind::TooLarge,
                                  fmt::format("response body exceeds the limit of {} bytes", limit),
                                  url);
}

// Unwraps the result of build or ends the process, so the ready-made profiles can return a client
// directly.
EgressClient profile_or_stop(const EgressClientBuilder& builder) {
    auto client = builder.build();
    if (!client) {
        // Nothing of the program can reach the network without it: stop at start-up, loudly.
        qorva_base::write_standard_error(
            "fatal: the HTTP client's TLS backend must initialise at start-up: " +
            client.error().display() + "\n");
        std::abort();
    }
    return *std::move(client);
}

} // namespace

std::string_view program_user_agent() {
    return user_agent_text;
}

// ---------------------------------------------------------------------------------------------
// ResponseStream

struct ResponseStream::State {
    // Shared with the client, so a stream goes on working after the client it came from is
    // destroyed.
    std::shared_ptr<detail::Driver> driver;
    std::shared_ptr<detail::Transfer> transfer;
    CancelToken token;
    // Must stay declared after driver and transfer: members are initialised in this order, and
    // watch, which fills this one, uses both.
    CancelRegistration registration;
    int status = 0;
    Headers headers;
    std::string url;
    std::string put_back; // bytes read already, given back to the next read

    State(std::shared_ptr<detail::Driver> d, std::shared_ptr<detail::Transfer> t,
          const CancelToken& cancel)
        : driver(std::move(d)), transfer(std::move(t)), token(cancel), registration(watch(cancel)) {
    }

    // The destructor aborts the transfer, so a copy would end it under the other owner.
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // Runs after a complete read as well, so the driver has to accept an abort for a finished
    // transfer. Each early return in open also relies on it to stop the transfer. The registration
    // goes first, so that a later cancel no longer reaches this transfer.
    ~State() {
        registration.reset();
        if (driver && transfer) driver->abort(transfer, AbortReason::Abandoned);
    }

    /// Aborts the transfer when `cancel` is cancelled (now, if it already is).
    CancelRegistration watch(const CancelToken& cancel) {
        // The callback holds weak pointers, so a long-lived token does not keep the driver or the
        // transfer alive. Once either is gone, the callback does nothing.
        std::weak_ptr<detail::Driver> weak_driver = driver;
        std::weak_ptr<detail::Transfer> weak_transfer = transfer;
        auto registration = cancel.on_cancel_owned([weak_driver, weak_transfer] {
            const auto d = weak_driver.lock();
            const auto t = weak_transfer.lock();
            if (d && t) d->abort(t, AbortReason::Cancelled);
        });
        // Tested after registering, so a cancel that arrives between the two steps is not missed.
        // The same transfer may therefore be aborted twice.
        if (cancel.is_cancelled()) driver->abort(transfer, AbortReason::Cancelled);
        return registration;
    }

    // Gives the next piece of the body, nullopt at its end, or the error that stopped it. Bytes
    // that were put back come out first, as one chunk, without touching the transfer or looking at
    // the token.
    std::expected<std::optional<std::string>, EgressError> next(const CancelToken& cancel) {
        if (!put_back.empty()) return std::optional<std::string>(std::exchange(put_back, {}));
        CancelRegistration extra;
        // The token given to open is watched for the whole life of the stream. A different one is
        // watched only during this call, because `extra` is dropped on return.
        if (!cancel.same_as(token) && cancel.can_be_cancelled()) extra = watch(cancel);
        bool resume = false;
        auto chunk = transfer->next_chunk(resume);
        // Done after the chunk has been taken, and only when next_chunk asked for it.
        if (resume) driver->resume(transfer);
        return chunk;
    }

    // Collects the rest of the body, or fails; a body over the limit is never returned in part.
    // The limit is tested twice: against the announced length before reading, and against the
    // bytes that really arrive.
    std::expected<std::string, EgressError> read_all(std::size_t max_bytes,
                                                     const CancelToken& cancel) {
        if (const auto length = headers.get("Content-Length")) {
            std::uint64_t announced = 0;
            const auto [end, ec] =
                std::from_chars(length->data(), length->data() + length->size(), announced);
            // The header counts only when all of it is a number that fits. With a limit of 65536,
            // "65537" fails at once, while "12abc" is ignored and left to the count below. A
            // length equal to the limit passes.
            if (ec == std::errc{} && end == length->data() + length->size() &&
                announced > max_bytes) {
                driver->abort(transfer, AbortReason::TooLarge);
                return std::unexpected(too_large_error(max_bytes, url));
            }
        }
        std::string body;
        for (;;) {
            auto chunk = next(cancel);
            if (!chunk) return std::unexpected(chunk.error());
            if (!*chunk) return body;
            // Tested before the append, so `body` never grows past the limit: 60000 bytes held and
            // a chunk of 6000 fail against 65536.
            if (body.size() + (*chunk)->size() > max_bytes) {
                // Without the abort the transfer would go on until the stream is destroyed.
                driver->abort(transfer, AbortReason::TooLarge);
                return std::unexpected(too_large_error(max_bytes, url));
            }
            // Moving the first chunk saves a copy when the whole body arrives in one piece.
            if (body.empty()) {
                body = std::move(**chunk);
            } else {
                body += **chunk;
            }
        }
    }
};

// The constructors, assignment and destructor are defined here because the unique_ptr needs the
// complete State type.
ResponseStream::ResponseStream(std::unique_ptr<State> state) : m_state(std::move(state)) {}
ResponseStream::ResponseStream(ResponseStream&&) noexcept = default;
ResponseStream& ResponseStream::operator=(ResponseStream&&) noexcept = default;
ResponseStream::~ResponseStream() = default;

// This and the methods below use m_state unchecked, so a moved-from stream may only be assigned to
// or destroyed.
int ResponseStream::status() const {
    return m_state->status;
}
const Headers& ResponseStream::headers() const {
    return m_state->headers;
}
const std::string& ResponseStream::url() const {
    return m_state->url;
}

std::expected<std::optional<std::string>, EgressError>
ResponseStream::next_chunk(const CancelToken& cancel) {
    return m_state->next(cancel);
}

std::expected<std::string, EgressError> ResponseStream::read_to_end(std::size_t max_bytes,
                                                                    const CancelToken& cancel) {
    return m_state->read_all(max_bytes, cancel);
}

// The bytes go in front of what is already waiting: putting back "cd" and then "ab" makes the next
// read return "abcd".
void ResponseStream::put_back(std::string bytes) {
    m_state->put_back.insert(0, bytes);
}

// Gives the same reason as a cancelled token, whereas destroying the stream gives Abandoned.
void ResponseStream::abort() {
    m_state->driver->abort(m_state->transfer, AbortReason::Cancelled);
}

// ---------------------------------------------------------------------------------------------
// EgressClient

struct EgressClient::Shared {
    // A copy of the builder made in build, so changing the builder later does not affect this
    // client.
    EgressClientBuilder settings;
    std::shared_ptr<EgressPolicy> policy;
    std::shared_ptr<detail::Driver> driver;
    // Pinned resolution: lower-case host -> addresses ready for CURLOPT_RESOLVE.
    std::vector<std::pair<std::string, std::string>> resolve;

    struct Prepared {
        Request request; // method, URL without credentials, final headers, body, time-outs
        Url url;
        RedirectPolicy redirect;
    };

    std::expected<Prepared, EgressError> prepare(const Request& request) const;
    std::vector<std::string> resolve_entries(const Url& url) const;
    /// For a guarded client: the hop's vetted addresses and its pin entry, or the refusal.
    std::expected<void, EgressError> guard_hop(const Url& url, detail::HopSpec& spec) const;
    std::expected<std::unique_ptr<ResponseStream::State>, EgressError>
    open(const Request& request, const CancelToken& cancel) const;
};

// Checks a request and merges it with the client's settings into a new one, leaving the caller's
// untouched. The checks are made here even for requests from EgressRequestBuilder, because a
// Request can also be filled in by hand. Where both sides set a value, the request's wins.
std::expected<EgressClient::Shared::Prepared, EgressError>
EgressClient::Shared::prepare(const Request& request) const {
    if (!is_token(request.method)) return std::unexpected(builder_error("invalid HTTP method"));
    auto parsed = Url::parse(request.url, request.keep_dot_segments ? Url::DotSegments::Keep
                                                                     : Url::DotSegments::Resolve);
    if (!parsed) return std::unexpected(parsed.error());
    // From here on the URL without user and password is used, so credentials do not get into the
    // policy check, the logs or error texts. They are read from `parsed` below and travel as a
    // header.
    const Url url = parsed->without_userinfo();
    if (url.scheme() != "http" && url.scheme() != "https") {
        return std::unexpected(builder_error("URL scheme is not allowed", url.text()));
    }
    Prepared prepared{Request{}, url, request.redirect.value_or(settings.m_redirect)};
    Request& out = prepared.request;
    out.method = request.method;
    out.url = url.text();
    if (auto credentials = basic_credentials(*parsed)) {
        // Marked sensitive, so a redirect to another origin drops it.
        out.headers.append("Authorization", std::move(*credentials), Sensitivity::Sensitive);
    }
    for (const auto& field : request.headers) {
        if (auto error = check_header(field.name, field.value)) return std::unexpected(*error);
        out.headers.append(field.name, field.value, field.sensitivity);
    }
    // A default is used only when the request has no field of that name; the two are never joined.
    for (const auto& field : settings.m_default_headers) {
        if (!out.headers.contains(field.name)) {
            out.headers.append(field.name, field.value, field.sensitivity);
        }
    }
    out.body = request.body;
    out.keep_dot_segments = request.keep_dot_segments;
    // A time-out set on neither side stays unset; for the total time-out this means that open sets
    // no deadline.
    out.connect_timeout =
        request.connect_timeout ? request.connect_timeout : settings.m_connect_timeout;
    out.read_timeout = request.read_timeout ? request.read_timeout : settings.m_read_timeout;
    out.total_timeout = request.total_timeout ? request.total_timeout : settings.m_total_timeout;
    out.max_body_bytes = request.max_body_bytes.value_or(settings.m_max_body_bytes);
    return prepared;
}

std::vector<std::string> EgressClient::Shared::resolve_entries(const Url& url) const {
    std::vector<std::string> entries;
    for (const auto& [host, addresses] : resolve) {
        if (host == url.host()) {
            entries.push_back(fmt::format("{}:{}:{}", host, url.port_or_default(), addresses));
        }
    }
    return entries;
}

// Resolves the host once and pins the hop to the addresses that were checked. With a lookup left
// to the transfer, the name could give other addresses than the guard saw. Without a guard, the
// pins from the builder stay as they are.
std::expected<void, EgressError> EgressClient::Shared::guard_hop(const Url& url,
                                                                 detail::HopSpec& spec) const {
    const auto& guard = settings.m_guard;
    if (!guard) return {};
    auto addresses = guard->resolve(url.host());
    if (!addresses) {
        return std::unexpected(EgressError::transport(
            EgressError::Kind::Connect, "error trying to connect: " + addresses.error(),
            url.text()));
    }
    // The guard's answer replaces pins set through resolve_to_addrs. A host that is an IP address
    // ends up without a pin, as there is no name to look up.
    spec.resolve.clear();
    if (!IpAddress::parse(url.host()) && !url.host().starts_with('[')) {
        std::string joined;
        for (const IpAddress& address : *addresses) {
            if (!joined.empty()) joined += ',';
            // IPv6 goes in brackets because colons separate the fields of an entry.
            joined += address.family() == IpAddress::Family::V6 ? "[" + address.to_string() + "]"
                                                                : address.to_string();
        }
        spec.resolve.push_back(
            fmt::format("{}:{}:{}", ascii_lower(url.host()), url.port_or_default(), joined));
    }
    spec.vetted = std::move(*addresses);
    return {};
}

// One request, hop by hop: ask the policy, send, wait for the head; follow a redirect when the
// redirect policy says so (the next hop is asked about again); otherwise hand the stream out.
std::expected<std::unique_ptr<ResponseStream::State>, EgressError>
EgressClient::Shared::open(const Request& request, const CancelToken& cancel) const {
    auto prepared = prepare(request);
    if (!prepared) return std::unexpected(prepared.error());
    Request current = std::move(prepared->request);
    Url url = std::move(prepared->url);
    const RedirectPolicy redirect = std::move(prepared->redirect);
    // Starts with the first URL and grows by one for each redirect followed; the redirect policy
    // uses it to count hops.
    std::vector<std::string> visited{url.text()};
    // Time used by finished hops, so that the total time-out covers the whole chain and not each
    // hop anew.
    detail::Clock::duration spent{};

    for (;;) {
        if (cancel.is_cancelled()) return std::unexpected(cancelled_error(url.text()));
        const PolicyDecision decision = policy->check(current, cancel);
        // Tested again because the policy check takes the token and may wait. A cancel during the
        // check is then reported as Cancelled and not as a refusal.
        if (cancel.is_cancelled()) return std::unexpected(cancelled_error(url.text()));
        if (!decision.allowed()) {
            QLOG_DEBUG(log_target, "request refused by the egress policy",
                       {{"method", current.method}, {"host", url.host()}});
            return std::unexpected(EgressError::denied(*decision.refusal()));
        }

        const auto hop_started = detail::Clock::now();
        std::optional<detail::Clock::time_point> deadline;
        // With a total of 300 s and 20 s spent on earlier hops, this hop gets 280 s. Time spent in
        // the policy check is not counted, as the clock starts after it.
        if (current.total_timeout) deadline = hop_started + (*current.total_timeout - spent);
        detail::HopSpec spec{
            .method = current.method,
            .url = url,
            .headers = current.headers,
            .body = std::make_shared<const std::string>(std::move(current.body)),
            .connect_timeout = current.connect_timeout,
            .read_timeout = current.read_timeout,
            .deadline = deadline,
            .total_timeout = current.total_timeout,
            .pool_idle_timeout = settings.m_pool_idle_timeout,
            .resolve = resolve_entries(url),
            .vetted = std::nullopt,
            .path_as_is = url.keeps_dot_segments(),
        };
        // The body was moved out of `current`, and `spec` is moved into the transfer below. This
        // pointer keeps the body within reach for a 307 or 308.
        const auto body = spec.body;
        // Only now, with the policy's consent, is the host resolved and the hop pinned.
        if (auto guarded = guard_hop(url, spec); !guarded) {
            QLOG_DEBUG(log_target, "request refused by the address guard",
                       {{"method", current.method}, {"host", url.host()}});
            return std::unexpected(guarded.error());
        }

        QLOG_DEBUG(log_target, "sending request",
                   {{"method", current.method},
                    {"host", url.host()},
                    {"headers", describe_for_log(current.headers)}});
        auto transfer = std::make_shared<detail::Transfer>(std::move(spec));
        if (auto configured = transfer->configure(); !configured) {
            return std::unexpected(configured.error());
        }
        // Made before the transfer starts, so the token is already being watched and a return from
        // here on aborts the transfer through the destructor.
        auto state = std::make_unique<ResponseStream::State>(driver, transfer, cancel);
        driver->start(transfer);
        auto head = transfer->wait_head();
        if (!head) {
            QLOG_DEBUG(log_target, "request failed",
                       {{"method", current.method},
                        {"host", url.host()},
                        {"error", head.error().text_without_url()}});
            return std::unexpected(head.error());
        }
        QLOG_DEBUG(log_target, "response head",
                   {{"method", current.method}, {"host", url.host()}, {"status", head->status}});
        // Copied into the state before the redirect tests, because several of them return the 3xx
        // itself to the caller.
        state->status = head->status;
        state->headers = std::move(head->headers);
        state->url = url.text();

        if (!redirect.follows() || !is_followable_redirect(state->status)) return state;
        const auto location = state->headers.get("Location");
        if (!location) return state;
        auto joined = url.join(*location);
        if (!joined) return state; // an unusable Location: the caller gets the 3xx as it is
        // Credentials in a Location are dropped: unlike those in the first URL, they are not
        // turned into a header.
        const Url next = joined->without_userinfo();
        if (next.scheme() != "http" && next.scheme() != "https") {
            return std::unexpected(EgressError::transport(
                EgressError::Kind::Redirect, "error following redirect: URL scheme is not allowed",
                url.text()));
        }
        const auto verdict = redirect.decide({state->status, next.text(), visited});
        // Stop hands the redirect response to the caller with its body unread; Error fails the
        // request.
        if (verdict.action == RedirectDecision::Action::Stop) return state;
        if (verdict.action == RedirectDecision::Action::Error) {
            return std::unexpected(
                EgressError::transport(EgressError::Kind::Redirect,
                                       "error following redirect: " + verdict.error, url.text()));
        }

        // Compares with the hop just made and not with the first request. Headers removed on the
        // way to another origin therefore stay removed when the chain leads back.
        const bool same_origin = next.origin() == url.origin();
        const bool keeps_body = state->status == 307 || state->status == 308;
        if (keeps_body && !body->empty() && !same_origin) {
            // 307 and 308 ask for the same request again; its body goes to the host it was
            // meant for and nowhere else.
            return std::unexpected(EgressError::transport(
                EgressError::Kind::Redirect,
                "error following redirect: the request body is not re-sent to another host",
                url.text()));
        }

        QLOG_DEBUG(log_target, "following redirect",
                   {{"status", state->status}, {"from", url.host()}, {"to", next.host()}});
        // The result matters only for a cancel. A body over the limit or a failed read merely
        // costs the connection, and the redirect goes on.
        auto drained = state->read_all(redirect_body_drain_bytes, cancel);
        if (!drained && drained.error().kind() == EgressError::Kind::Cancelled) {
            return std::unexpected(drained.error());
        }
        // Ends this hop's transfer before the next begins. The values still needed, keeps_body,
        // body and next, were taken out of the state before.
        state.reset();
        spent += detail::Clock::now() - hop_started;

        if (keeps_body) {
            current.body = *body;
        } else {
            // 301, 302 and 303 continue as a GET without a body.
            if (current.method != "GET" && current.method != "HEAD") current.method = "GET";
            // HEAD stays HEAD, and every other method has become GET. The headers that describe a
            // body go with it, or the new request would announce content that it does not send.
            current.body.clear();
            for (const auto* name :
                 {"Content-Type", "Content-Length", "Transfer-Encoding", "Content-Encoding"}) {
                current.headers.remove(name);
            }
        }
        if (!same_origin) {
            // Removed by name whatever their sensitivity, since a caller may have added a Cookie
            // as an ordinary header.
            for (const auto* name : {"Authorization", "Cookie", "Cookie2", "Proxy-Authorization",
                                     "WWW-Authenticate"}) {
                current.headers.remove(name);
            }
            // A credential under a service's own header name (an API key, a private token)
            // belongs to the origin it was meant for as much as Authorization does.
            current.headers.remove_sensitive();
        }
        // The request and `url` must change together: the policy is asked about `current`, while
        // the guard, the pins and the transfer use `url`.
        current.url = next.text();
        url = next;
        visited.push_back(next.text());
    }
}

// Keeps the builder's own settings, including its redirect policy, while the two profiles below
// switch redirects off.
EgressClient EgressClient::make_default() {
    return profile_or_stop(EgressClientBuilder());
}

// With redirects off, a 3xx comes back as the response and the caller decides what to do with its
// Location.
EgressClient EgressClient::with_timeout(std::chrono::milliseconds read_timeout) {
    return profile_or_stop(EgressClientBuilder()
                               .connect_timeout(std::chrono::seconds(30))
                               .read_timeout(read_timeout)
                               .redirect(RedirectPolicy::none()));
}

EgressClient EgressClient::with_standard_timeouts() {
    return profile_or_stop(EgressClientBuilder()
                               .connect_timeout(std::chrono::seconds(30))
                               .read_timeout(std::chrono::seconds(300))
                               .total_timeout(std::chrono::seconds(300))
                               .redirect(RedirectPolicy::none()));
}

// Any HTTP status counts as success here, 404 and 500 included; errors are refusals, transport
// failures, cancels and bodies over the limit.
std::expected<Response, EgressError> EgressClient::send(const Request& request,
                                                        const CancelToken& cancel) const {
    auto state = m_shared->open(request, cancel);
    if (!state) return std::unexpected(state.error());
    // The same choice as in prepare: the request's limit if it has one, else the client's.
    const std::size_t cap = request.max_body_bytes.value_or(m_shared->settings.m_max_body_bytes);
    auto body = (*state)->read_all(cap, cancel);
    if (!body) return std::unexpected(body.error());
    Response response;
    response.status = (*state)->status;
    // The headers and the URL can be moved out because the state is destroyed on return.
    response.headers = std::move((*state)->headers);
    response.body = std::move(*body);
    response.url = std::move((*state)->url);
    return response;
}

// Returns once the head has arrived. The body limit of the request is not applied to the stream:
// next_chunk has no total, and read_to_end takes its own limit.
std::expected<ResponseStream, EgressError>
EgressClient::send_streaming(const Request& request, const CancelToken& cancel) const {
    auto state = m_shared->open(request, cancel);
    if (!state) return std::unexpected(state.error());
    return ResponseStream(std::move(*state));
}

// The builder gets its own copy of the client, so it may outlive this one.
EgressRequestBuilder EgressClient::request(std::string method, std::string url) const {
    return EgressRequestBuilder(*this, std::move(method), std::move(url));
}

EgressRequestBuilder EgressClient::get(std::string url) const {
    return request("GET", std::move(url));
}

const std::shared_ptr<EgressPolicy>& EgressClient::policy() const {
    return m_shared->policy;
}

// ---------------------------------------------------------------------------------------------
// WaitingNotice

namespace {
// Notices form a stack for each thread, linked through m_outer, so one thread never sees
// another's.
thread_local const WaitingNotice* innermost_waiting_notice = nullptr;
} // namespace

// Becomes the current notice and remembers the one before it. With B created inside the scope of
// A, current gives B, and A again once B is gone.
WaitingNotice::WaitingNotice(std::chrono::milliseconds after, Notify notify)
    : m_after(after), m_notify(std::move(notify)), m_outer(innermost_waiting_notice) {
    innermost_waiting_notice = this;
}

// Correct only when notices end in the reverse order of their creation and on the thread that made
// them, as scoped objects do.
WaitingNotice::~WaitingNotice() { innermost_waiting_notice = m_outer; }

const WaitingNotice* WaitingNotice::current() { return innermost_waiting_notice; }

// ---------------------------------------------------------------------------------------------
// EgressClientBuilder

EgressClientBuilder::EgressClientBuilder() : m_redirect(RedirectPolicy::limited(10)) {}

// The setters only store their value and return the builder for chaining; what can be wrong is
// checked in build.
EgressClientBuilder& EgressClientBuilder::connect_timeout(std::chrono::milliseconds timeout) {
    m_connect_timeout = timeout;
    return *this;
}

EgressClientBuilder& EgressClientBuilder::read_timeout(std::chrono::milliseconds timeout) {
    m_read_timeout = timeout;
    return *this;
}

EgressClientBuilder& EgressClientBuilder::total_timeout(std::chrono::milliseconds timeout) {
    m_total_timeout = timeout;
    return *this;
}

EgressClientBuilder& EgressClientBuilder::pool_idle_timeout(std::chrono::milliseconds timeout) {
    m_pool_idle_timeout = timeout;
    return *this;
}

EgressClientBuilder& EgressClientBuilder::redirect(RedirectPolicy policy) {
    m_redirect = std::move(policy);
    return *this;
}

// Adds a pin for a domain. The addresses may carry a port, which is dropped; build refuses a text
// that is not an IP address.
EgressClientBuilder& EgressClientBuilder::resolve_to_addrs(std::string domain,
                                                           std::vector<std::string> addresses) {
    m_resolve.emplace_back(std::move(domain), std::move(addresses));
    return *this;
}

// Applies to every hop, redirects included, and takes the place of addresses pinned with
// resolve_to_addrs.
EgressClientBuilder& EgressClientBuilder::guard_addresses(AddressGuard guard) {
    m_guard = std::move(guard);
    return *this;
}

// Replaces a User-Agent set earlier, whereas default_header adds a further field.
EgressClientBuilder& EgressClientBuilder::user_agent() {
    m_default_headers.set("User-Agent", std::string(program_user_agent()));
    return *this;
}

EgressClientBuilder& EgressClientBuilder::default_header(std::string name, std::string value,
                                                         Sensitivity sensitivity) {
    m_default_headers.append(std::move(name), std::move(value), sensitivity);
    return *this;
}

EgressClientBuilder& EgressClientBuilder::max_body_bytes(std::size_t bytes) {
    m_max_body_bytes = bytes;
    return *this;
}

// A null pointer brings back the default policy, because build tests for it.
EgressClientBuilder& EgressClientBuilder::policy(std::shared_ptr<EgressPolicy> policy) {
    m_policy = std::move(policy);
    return *this;
}

// Checks the stored settings and makes a client, leaving the builder as it was. Each call creates
// a new driver, so two clients from one builder do not share it, though they do share a policy set
// on the builder.
std::expected<EgressClient, EgressError> EgressClientBuilder::build() const {
    for (const auto& field : m_default_headers) {
        if (auto error = check_header(field.name, field.value)) return std::unexpected(*error);
    }
    auto shared = std::make_shared<EgressClient::Shared>();
    for (const auto& [domain, addresses] : m_resolve) {
        std::string joined;
        for (const auto& address : addresses) {
            const auto usable = resolve_address(address);
            // One unusable address fails the build; it is not skipped, so a typing error cannot
            // quietly shorten a pin.
            if (!usable) {
                return std::unexpected(builder_error(
                    fmt::format("pinned address for `{}` is not an IP address", domain)));
            }
            if (!joined.empty()) joined += ',';
            joined += *usable;
        }
        // An empty list is refused as well, because an entry without addresses would pin the name
        // to nothing.
        if (joined.empty()) {
            return std::unexpected(
                builder_error(fmt::format("no pinned address for `{}`", domain)));
        }
        // resolve_entries compares with the URL's host exactly, so "API.Example.com" has to be
        // stored in lower case.
        shared->resolve.emplace_back(ascii_lower(domain), std::move(joined));
    }
    shared->driver = std::make_shared<detail::Driver>();
    shared->settings = *this;
    shared->policy = m_policy ? m_policy : std::make_shared<DefaultEgressPolicy>();
    return EgressClient(std::move(shared));
}

// ---------------------------------------------------------------------------------------------
// EgressRequestBuilder

EgressRequestBuilder::EgressRequestBuilder(EgressClient client, std::string method, std::string url)
    : m_client(std::move(client)), m_request(Request{}) {
    // m_request holds either the request or the first error. After an error, the other methods
    // change nothing and sending returns it, so a chain of calls needs a single check at its end.
    auto parsed = Url::parse(url);
    if (!parsed) {
        m_request = std::unexpected(parsed.error());
        return;
    }
    m_request->method = std::move(method);
    // Stored without credentials, so prepare finds none in the URL later and does not add a second
    // Authorization header.
    m_request->url = parsed->without_userinfo().text();
    if (auto credentials = basic_credentials(*parsed)) {
        m_request->headers.append("Authorization", std::move(*credentials), Sensitivity::Sensitive);
    }
}

EgressRequestBuilder& EgressRequestBuilder::header(std::string name, std::string value,
                                                   Sensitivity sensitivity) {
    if (!m_request) return *this;
    if (auto error = check_header(name, value)) {
        m_request = std::unexpected(*error);
        return *this;
    }
    // Appends, so calling this twice with one name sends both fields.
    m_request->headers.append(std::move(name), std::move(value), sensitivity);
    return *this;
}

EgressRequestBuilder& EgressRequestBuilder::headers(const Headers& headers) {
    if (!m_request) return *this;
    // All fields are checked first; replace_all runs only when each of them passed.
    for (const auto& field : headers) {
        if (auto error = check_header(field.name, field.value)) {
            m_request = std::unexpected(*error);
            return *this;
        }
    }
    m_request->headers.replace_all(headers);
    return *this;
}

// Goes through header, so a token with a line break in it becomes a stored error. The sensitive
// mark makes a redirect to another origin drop it.
EgressRequestBuilder& EgressRequestBuilder::bearer_auth(std::string_view token) {
    return header("Authorization", "Bearer " + std::string(token), Sensitivity::Sensitive);
}

// The receiver splits the decoded text at the first colon, so the user name must not contain one;
// the password may.
EgressRequestBuilder& EgressRequestBuilder::basic_auth(std::string_view user,
                                                       std::string_view password) {
    return header("Authorization",
                  "Basic " + qorva_base::base64_encode(std::string(user) + ":" + std::string(password)),
                  Sensitivity::Sensitive);
}

EgressRequestBuilder& EgressRequestBuilder::body(std::string bytes) {
    if (m_request) m_request->body = std::move(bytes);
    return *this;
}

EgressRequestBuilder& EgressRequestBuilder::json(const nlohmann::json& value) {
    if (!m_request) return *this;
    // Serialising can throw; the exception is turned into the stored error, so callers of the
    // chain need no handler.
    try {
        m_request->body = qorva_json::to_compact(value);
    } catch (const std::exception& error) {
        m_request = std::unexpected(
            builder_error(std::string("JSON serialisation failed: ") + error.what()));
        return *this;
    }
    // A Content-Type given before this call is kept. One added afterwards through header would be
    // sent beside this one, so it has to be set first.
    if (!m_request->headers.contains("Content-Type")) {
        m_request->headers.append("Content-Type", "application/json");
    }
    return *this;
}

// This and the setters below override the client's value for this request alone; what is left
// unset is filled in by prepare.
EgressRequestBuilder& EgressRequestBuilder::connect_timeout(std::chrono::milliseconds timeout) {
    if (m_request) m_request->connect_timeout = timeout;
    return *this;
}

EgressRequestBuilder& EgressRequestBuilder::read_timeout(std::chrono::milliseconds timeout) {
    if (m_request) m_request->read_timeout = timeout;
    return *this;
}

EgressRequestBuilder& EgressRequestBuilder::total_timeout(std::chrono::milliseconds timeout) {
    if (m_request) m_request->total_timeout = timeout;
    return *this;
}

EgressRequestBuilder& EgressRequestBuilder::redirect(RedirectPolicy policy) {
    if (m_request) m_request->redirect = std::move(policy);
    return *this;
}

EgressRequestBuilder& EgressRequestBuilder::max_body_bytes(std::size_t bytes) {
    if (m_request) m_request->max_body_bytes = bytes;
    return *this;
}

// Does not use the request up, so one builder can send the same request several times.
std::expected<Response, EgressError> EgressRequestBuilder::send(const CancelToken& cancel) const {
    if (!m_request) return std::unexpected(m_request.error());
    return m_client.send(*m_request, cancel);
}

std::expected<ResponseStream, EgressError>
EgressRequestBuilder::send_streaming(const CancelToken& cancel) const {
    if (!m_request) return std::unexpected(m_request.error());
    return m_client.send_streaming(*m_request, cancel);
}

} // namespace qorva_egress
