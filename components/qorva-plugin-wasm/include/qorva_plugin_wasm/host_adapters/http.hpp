#pragma once
// Gated HTTP for WebAssembly plugins: the adapter behind the `http-request` host call, the
// address guard it applies, and the secret templates it fills in and masks.
//
//     GatedHttp http("notes", {"*.example.com"}, {"API_KEY"}, secret_source);
//     auto reply = http.http_request("https://api.example.com/x", "GET", {{"authorization",
//                                    "Bearer {{secret:API_KEY}}"}}, {});
//
// A request leaves only when its host matches an allowlist glob, its scheme is http or https,
// neither the name nor any address it resolves to is private or internal, and then only to the
// addresses that were checked (pinned), through the egress client: no redirects, 30 s in all,
// at most 10 MiB of body. Tests hand in an `AddressGuard` that also admits loopback servers;
// the program never does.
#include <qorva_egress/address_guard.hpp>
#include <qorva_egress/url_safety.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorva_plugin_wasm::host_adapters {

inline constexpr std::string_view http_target = "qorva_plugin_wasm::host_adapters::http";
inline constexpr std::uint64_t http_max_body_bytes = 10u * 1024 * 1024;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

/// Values of secrets by name; shared between threads.
class SecretSource {
public:
    virtual ~SecretSource() = default;
    [[nodiscard]] virtual std::optional<std::string> get(std::string_view name) const = 0;
};

/// Knows no name.
[[nodiscard]] std::shared_ptr<const SecretSource> empty_secret_source();

struct HttpReply {
    std::uint16_t status = 0;
    std::string body;
    friend bool operator==(const HttpReply&, const HttpReply&) = default;
};

class GatedHttpError {
public:
    enum class Kind { PermissionDenied, InvalidUrl, Blocked, InvalidMethod, InvalidHeader, BodyTooLarge, Network, ClientBuild };
    explicit GatedHttpError(Kind kind, std::string detail = {}) : m_kind(kind), m_detail(std::move(detail)) {}
    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] std::string display() const;

private:
    Kind m_kind;
    std::string m_detail;
};

class HttpHost {
public:
    virtual ~HttpHost() = default;
    [[nodiscard]] virtual std::expected<HttpReply, GatedHttpError>
    http_request(const std::string& url, const std::string& method, const HeaderList& headers,
                 const std::string& body) const = 0;
};

/// Refuses every request with "permission denied: network", checking nothing.
class DeniedHttp final : public HttpHost {
public:
    [[nodiscard]] std::expected<HttpReply, GatedHttpError> http_request(const std::string&, const std::string&,
                                                                        const HeaderList&,
                                                                        const std::string&) const override {
        return std::unexpected(GatedHttpError(GatedHttpError::Kind::PermissionDenied));
    }
};

class GatedHttp final : public HttpHost {
public:
    /// Entries of `allowlist` that are no valid glob are logged and left out. `guard` replaces
    /// the address test and the resolver (tests only).
    GatedHttp(std::string plugin, const std::vector<std::string>& allowlist, std::vector<std::string> permitted_secrets,
              std::shared_ptr<const SecretSource> secret_source,
              std::optional<qorva_egress::AddressGuard> guard = std::nullopt);
    [[nodiscard]] std::expected<HttpReply, GatedHttpError>
    http_request(const std::string& url, const std::string& method, const HeaderList& headers,
                 const std::string& body) const override;

    /// `{{secret:NAME}}` filled in from the source for permitted names; anything else as written.
    [[nodiscard]] std::string substitute_secrets(std::string_view text) const;
    /// Every permitted secret's non-empty value masked as "<REDACTED>".
    [[nodiscard]] std::string redact_secrets(std::string_view body) const;
    [[nodiscard]] std::size_t allowlist_size() const { return m_allowlist.size(); }

private:
    [[nodiscard]] bool refused(const qorva_egress::IpAddress& address) const;
    [[nodiscard]] std::vector<qorva_egress::IpAddress> lookup(const std::string& host) const;
    [[nodiscard]] bool url_public(std::string_view url) const;

    std::string m_plugin;
    std::vector<std::string> m_allowlist;
    std::vector<std::string> m_permitted_secrets;
    std::shared_ptr<const SecretSource> m_secret_source;
    std::optional<qorva_egress::AddressGuard> m_guard;
};

/// Reads `headers-json`: blank or "{}" gives no pairs; else a JSON object of strings, members in
/// byte order of their names.
[[nodiscard]] std::expected<HeaderList, std::string> parse_headers_json(std::string_view text);

/// Whether a shell glob (star, question mark, brackets with "!" and ranges, a double star only
/// as a whole component) is valid; the error text when not.
[[nodiscard]] std::expected<void, std::string> compile_glob(std::string_view pattern);
/// Whether `text` matches the whole (valid) pattern, case-sensitively.
[[nodiscard]] bool glob_matches(std::string_view pattern, std::string_view text);

/// The private and internal addresses plugins may never reach.
[[nodiscard]] bool is_private_or_internal_ip(const qorva_egress::IpAddress& address);
/// The system resolver's answer (empty on failure).
[[nodiscard]] std::vector<qorva_egress::IpAddress> lookup_host_addrs(const std::string& host);
/// True only for an http(s) URL whose host is no internal name and has only public addresses.
[[nodiscard]] bool url_is_public(std::string_view url);
/// The addresses a request may connect to, with `port`; nullopt refuses.
[[nodiscard]] std::optional<std::vector<qorva_egress::SocketAddress>>
resolve_pinned(std::string_view host, std::uint16_t port, const qorva_egress::HostResolver& lookup,
               const std::function<bool(const qorva_egress::IpAddress&)>& refused = {});

} // namespace qorva_plugin_wasm::host_adapters
