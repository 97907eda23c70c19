#pragma once
// The program's one outbound HTTP client (libcurl underneath).
//
// Every outbound request (providers, MCP over HTTP, chat channels, web tools, sign-in flows)
// goes through an `EgressClient`: the client asks its egress policy before every hop, follows
// redirects itself so that each hop is vetted, streams bodies through a bounded queue and ends
// every wait on the caller's CancelToken.
//
//     auto client = qorva_egress::EgressClient::with_timeout(std::chrono::seconds(120));
//     auto stream = client.request("POST", url)
//                       .header("x-api-key", key, qorva_egress::Sensitivity::Sensitive)
//                       .json(body)
//                       .send_streaming(cancel);
//     if (!stream) return stream.error();
//     for (;;) {
//         auto chunk = stream->next_chunk(cancel);     // expected<optional<string>, EgressError>
//         if (!chunk) return chunk.error();            // Cancelled, Timeout, Io, ...
//         if (!*chunk) break;                          // end of body
//         if (auto fed = decoder.feed(**chunk, events); !fed) ...
//     }
//
// Clients are cheap to copy; copies share the connection pool (keep-alive, HTTP/2 where the
// server offers it over TLS), the profile and the policy. The pool closes when the last copy and
// the last open stream are gone. Proxies come from the environment (http_proxy, https_proxy,
// no_proxy, ...), as libcurl reads them.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <qorva_egress/address_guard.hpp>
#include <qorva_egress/error.hpp>
#include <qorva_egress/policy.hpp>
#include <qorva_egress/request.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorva_runtime {
class CancelToken;
}

namespace qorva_egress {

/// The User-Agent that `EgressClientBuilder::user_agent` sets: "quorvel-core/0.10.0".
[[nodiscard]] std::string_view program_user_agent();

/// Loads libcurl now unless that is done (it is loaded at its first use otherwise), then frees
/// the calling thread's OpenSSL state. For a start that loads the libraries it will need on a
/// worker, ahead of its first request.
void load_http_library();

/// Bound of the queue between the transfer and the reader of a streamed body, in chunks.
inline constexpr std::size_t stream_queue_chunks = 64;
/// Cap of a buffered body when neither the request nor the client sets one (64 MiB).
inline constexpr std::size_t default_max_body_bytes = 64u * 1024 * 1024;

/// A response whose body is read incrementally. Status and headers are known when it is
/// returned. Destroying it before the end aborts the transfer and closes its connection.
/// One reader at a time; movable, not copyable.
class ResponseStream {
public:
    struct State;

    ResponseStream(ResponseStream&&) noexcept;
    ResponseStream& operator=(ResponseStream&&) noexcept;
    ~ResponseStream();

    [[nodiscard]] int status() const;
    [[nodiscard]] const Headers& headers() const;
    /// The URL that answered (after followed redirects).
    [[nodiscard]] const std::string& url() const;
    [[nodiscard]] bool is_success() const { return status() >= 200 && status() < 300; }

    /// Waits for the next piece of the body: a non-empty chunk, nullopt at the end of the body,
    /// or the error that ended the transfer (Cancelled when `cancel` or the token the stream was
    /// opened with is cancelled; the transfer is then aborted). After the end or an error every
    /// further call returns the same again.
    [[nodiscard]] std::expected<std::optional<std::string>, EgressError>
    next_chunk(const qorva_runtime::CancelToken& cancel);

    /// Reads the rest of the body; Kind::TooLarge (and the transfer aborted) when it would exceed
    /// `max_bytes`.
    [[nodiscard]] std::expected<std::string, EgressError>
    read_to_end(std::size_t max_bytes, const qorva_runtime::CancelToken& cancel);

    /// Puts `bytes` back in front of the rest of the body: the next `next_chunk` returns them
    /// (and `read_to_end` starts with them). For a reader that looks at the body's first bytes
    /// before it hands the body on.
    void put_back(std::string bytes);

    /// Aborts the transfer now (as destruction does); later reads return Cancelled.
    void abort();

private:
    friend class EgressClient;
    explicit ResponseStream(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

/// Says that a request is still waiting. While a notice lives, every request that its thread
/// sends (any client) and whose response head has not arrived after `after` calls `notify`
/// once, with the host, on that thread, and then goes on waiting within its own time-outs.
/// Notices nest: the innermost one of the thread counts. Not copyable; lives on the stack.
///
///     qorva_egress::WaitingNotice notice(30s, [&](std::string_view host) { say(host); });
///     auto response = client.request("POST", url).send_streaming(cancel);
class WaitingNotice {
public:
    using Notify = std::function<void(std::string_view host)>;
    WaitingNotice(std::chrono::milliseconds after, Notify notify);
    ~WaitingNotice();
    WaitingNotice(const WaitingNotice&) = delete;
    WaitingNotice& operator=(const WaitingNotice&) = delete;

    /// The calling thread's innermost notice; null when there is none.
    [[nodiscard]] static const WaitingNotice* current();
    [[nodiscard]] std::chrono::milliseconds after() const { return m_after; }
    void notify(std::string_view host) const {
        if (m_notify) m_notify(host);
    }

private:
    std::chrono::milliseconds m_after;
    Notify m_notify;
    const WaitingNotice* m_outer;
};

class EgressClient;
class EgressRequestBuilder;

/// Settings of a client: its profile of time-outs and redirects, default headers, pinned name
/// resolution and its policy. Every setter returns the builder.
class EgressClientBuilder {
public:
    EgressClientBuilder();

    /// Time to establish the connection (TCP and TLS); libcurl's default when unset.
    EgressClientBuilder& connect_timeout(std::chrono::milliseconds timeout);
    /// Bounds each wait for data from the server (see Request::read_timeout); none when unset.
    EgressClientBuilder& read_timeout(std::chrono::milliseconds timeout);
    /// Bounds each request as a whole; none when unset.
    EgressClientBuilder& total_timeout(std::chrono::milliseconds timeout);
    /// A pooled connection left idle longer than this (whole seconds, at least one) is closed
    /// instead of reused; libcurl's default (118 s) when unset.
    EgressClientBuilder& pool_idle_timeout(std::chrono::milliseconds timeout);
    /// Replaces the redirect handling (default: follow at most 10).
    EgressClientBuilder& redirect(RedirectPolicy policy);
    /// Connections to `domain` dial exactly `addresses` (IP address texts, an optional ":port"
    /// suffix is ignored: the URL's port is used) instead of asking DNS.
    EgressClientBuilder& resolve_to_addrs(std::string domain, std::vector<std::string> addresses);
    /// Every hop resolves its host through `guard` (after the policy allowed it), is refused with
    /// a Connect error "error trying to connect: SSRF guard: …" unless the guard accepts every
    /// address, dials only those addresses, and sends nothing when the address it connected to
    /// (a reused connection's too) is not one of them. Proxies are not used for such hops: a
    /// proxy would resolve the name itself. Takes precedence over `resolve_to_addrs`.
    EgressClientBuilder& guard_addresses(AddressGuard guard);
    /// Sets the User-Agent of every request to "quorvel-core/0.10.0", replacing any earlier value.
    EgressClientBuilder& user_agent();
    /// A header sent with every request that does not carry one of the same name itself.
    EgressClientBuilder& default_header(std::string name, std::string value,
                                        Sensitivity sensitivity = Sensitivity::Plain);
    /// Cap of buffered bodies (default `default_max_body_bytes`).
    EgressClientBuilder& max_body_bytes(std::size_t bytes);
    /// The policy every send asks; a `DefaultEgressPolicy` when unset.
    EgressClientBuilder& policy(std::shared_ptr<EgressPolicy> policy);

    /// Builds the client; Kind::InvalidRequest for a malformed setting (a bad default header, a
    /// pinned address that is not an IP address), Kind::Io when libcurl cannot be initialised.
    [[nodiscard]] std::expected<EgressClient, EgressError> build() const;

private:
    friend class EgressClient;
    std::optional<std::chrono::milliseconds> m_connect_timeout;
    std::optional<std::chrono::milliseconds> m_read_timeout;
    std::optional<std::chrono::milliseconds> m_total_timeout;
    std::optional<std::chrono::milliseconds> m_pool_idle_timeout;
    RedirectPolicy m_redirect;
    std::vector<std::pair<std::string, std::vector<std::string>>> m_resolve;
    std::optional<AddressGuard> m_guard;
    Headers m_default_headers;
    std::size_t m_max_body_bytes = default_max_body_bytes;
    std::shared_ptr<EgressPolicy> m_policy;
};

class EgressClient {
public:
    // The three ready-made profiles stop the program when libcurl cannot be initialised: nothing
    // of the program works without it. `builder().build()` reports that as an error instead.

    /// Library defaults: no time-outs, redirects followed (at most 10). The MCP client's profile.
    [[nodiscard]] static EgressClient make_default();
    /// Connect 30 s, read `read_timeout`, no total, redirects not followed. The providers' profile.
    [[nodiscard]] static EgressClient with_timeout(std::chrono::milliseconds read_timeout);
    /// Connect 30 s, read 300 s, total 300 s, redirects not followed (key checks, sign-in).
    [[nodiscard]] static EgressClient with_standard_timeouts();
    /// A builder starting from the library defaults (as `make_default`).
    [[nodiscard]] static EgressClientBuilder builder() { return {}; }

    /// Sends `request` and reads the whole body (capped by max_body_bytes). Any status is a
    /// success. Failures: Denied (the policy refused a hop; nothing of it was sent),
    /// InvalidRequest, Connect, Tls, Timeout, Cancelled, TooLarge, Redirect, Io.
    [[nodiscard]] std::expected<Response, EgressError>
    send(const Request& request, const qorva_runtime::CancelToken& cancel) const;

    /// Sends `request` and returns once the response head has arrived; the body is read from the
    /// stream. Failures as for `send`, except TooLarge.
    [[nodiscard]] std::expected<ResponseStream, EgressError>
    send_streaming(const Request& request, const qorva_runtime::CancelToken& cancel) const;

    /// Starts a request; errors met while building it are reported by its send.
    [[nodiscard]] EgressRequestBuilder request(std::string method, std::string url) const;
    [[nodiscard]] EgressRequestBuilder get(std::string url) const;

    [[nodiscard]] const std::shared_ptr<EgressPolicy>& policy() const;

    struct Shared;

private:
    friend class EgressClientBuilder;
    explicit EgressClient(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}
    std::shared_ptr<Shared> m_shared;
};

/// Builds one request on a client. Each operation returns the builder; the first error met
/// (a URL without a host, an invalid header, a JSON value that cannot be written) is kept and
/// every later operation does nothing; `send` then fails with it before the policy is asked.
class EgressRequestBuilder {
public:
    /// Appends a header; earlier values of the same name stay.
    EgressRequestBuilder& header(std::string name, std::string value,
                                 Sensitivity sensitivity = Sensitivity::Plain);
    /// For every name in `headers`, replaces all existing values of it by the given ones.
    EgressRequestBuilder& headers(const Headers& headers);
    /// Appends "Authorization: Bearer TOKEN", marked sensitive.
    EgressRequestBuilder& bearer_auth(std::string_view token);
    /// Appends "Authorization: Basic base64(USER:PASSWORD)" (RFC 7617), marked sensitive.
    EgressRequestBuilder& basic_auth(std::string_view user, std::string_view password);
    /// Replaces the body (moved, not copied).
    EgressRequestBuilder& body(std::string bytes);
    /// Writes `value` as compact JSON into the body; sets Content-Type "application/json" unless
    /// a Content-Type header is present already.
    EgressRequestBuilder& json(const nlohmann::json& value);
    EgressRequestBuilder& connect_timeout(std::chrono::milliseconds timeout);
    EgressRequestBuilder& read_timeout(std::chrono::milliseconds timeout);
    EgressRequestBuilder& total_timeout(std::chrono::milliseconds timeout);
    EgressRequestBuilder& redirect(RedirectPolicy policy);
    EgressRequestBuilder& max_body_bytes(std::size_t bytes);

    /// The request built so far, or the first error met.
    [[nodiscard]] const std::expected<Request, EgressError>& request() const { return m_request; }

    [[nodiscard]] std::expected<Response, EgressError>
    send(const qorva_runtime::CancelToken& cancel) const;
    [[nodiscard]] std::expected<ResponseStream, EgressError>
    send_streaming(const qorva_runtime::CancelToken& cancel) const;

private:
    friend class EgressClient;
    EgressRequestBuilder(EgressClient client, std::string method, std::string url);

    EgressClient m_client;
    std::expected<Request, EgressError> m_request;
};

} // namespace qorva_egress
