#pragma once
// Absolute URLs as the egress client reads them (libcurl's URL parser underneath).
//
//     auto url = qorva_egress::Url::parse("https://user:pw@Example.com:8443/a/b?q=1#top");
//     url->host();      // "Example.com" (an IPv6 address keeps its brackets: "[::1]")
//     url->path();      // "/a/b"
//     url->query();     // "q=1" (nullopt when there is no '?')

#include <cstdint>
#include <expected>
#include <optional>
#include <qorva_egress/error.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorva_egress {

/// One URL path segment or query value: the unreserved characters of RFC 3986 (letters, digits,
/// "-", ".", "_", "~") as they are, every other byte of the UTF-8 text as "%XX" (upper case).
[[nodiscard]] std::string percent_encode_unreserved(std::string_view text);

/// `text` with ASCII letters, digits and the bytes of `kept` as they are and every other byte as
/// "%XX" (upper case): for the places that keep other marks than the unreserved ones (a "/" in a
/// path, ":" in a model id, no "." where a segment alone could read "." or "..").
[[nodiscard]] std::string percent_encode(std::string_view text, std::string_view kept);

/// The marks besides ASCII letters and digits that a form encoding keeps as they are: "*-._" as
/// the WHATWG URL Standard's serializer keeps them, or RFC 3986's unreserved "-._~" (the search
/// services' query values, where "*" goes as "%2A" and "~" stays).
enum class FormMarks { Whatwg, Unreserved };

/// One name or value in `application/x-www-form-urlencoded` form: ASCII letters, digits and the
/// kept marks as they are, a space as "+", every other byte of the UTF-8 text as "%XX" (upper case).
[[nodiscard]] std::string form_encode(std::string_view text, FormMarks marks = FormMarks::Whatwg);

/// An `application/x-www-form-urlencoded` body of the pairs, in order, as the WHATWG URL
/// Standard serializes it: "*-._" and alphanumerics kept, a space as "+", every other byte %XX.
[[nodiscard]] std::string
form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

class Url {
public:
    /// Whether "." and ".." path segments are resolved away or kept as written.
    enum class DotSegments { Resolve, Keep };

    /// Parses an absolute URL of any scheme. Fails with Kind::InvalidRequest ("builder error:
    /// invalid URL: …") when it does not parse or has no host.
    [[nodiscard]] static std::expected<Url, EgressError>
    parse(std::string_view text, DotSegments dots = DotSegments::Resolve);

    /// Resolves `reference` (absolute, or relative as in a Location header) against this URL.
    [[nodiscard]] std::expected<Url, EgressError> join(std::string_view reference) const;

    [[nodiscard]] const std::string& scheme() const { return m_scheme; } // lower case
    [[nodiscard]] const std::string& host() const { return m_host; }
    /// The explicit port; nullopt when the URL gives none.
    [[nodiscard]] std::optional<std::uint16_t> port() const { return m_port; }
    /// The explicit port or the scheme's default (80 for http, 443 for https, 0 when unknown).
    [[nodiscard]] std::uint16_t port_or_default() const;
    [[nodiscard]] const std::string& path() const { return m_path; } // "/" at least
    [[nodiscard]] const std::optional<std::string>& query() const { return m_query; }
    [[nodiscard]] const std::optional<std::string>& user() const { return m_user; }
    [[nodiscard]] const std::optional<std::string>& password() const { return m_password; }

    /// "scheme://host:port" with the effective port; two URLs of the same origin reach the same
    /// server.
    [[nodiscard]] std::string origin() const;
    /// The URL without its user information.
    [[nodiscard]] Url without_userinfo() const;
    /// The whole URL, normalised.
    [[nodiscard]] const std::string& text() const { return m_text; }
    /// Whether the path keeps its "." and ".." segments.
    [[nodiscard]] bool keeps_dot_segments() const { return m_keep_dots; }

    friend bool operator==(const Url& a, const Url& b) { return a.m_text == b.m_text; }

private:
    friend struct UrlAccess;
    Url() = default;
    std::string m_text;
    std::string m_scheme;
    std::string m_host;
    std::optional<std::uint16_t> m_port;
    std::string m_path;
    std::optional<std::string> m_query;
    std::optional<std::string> m_user;
    std::optional<std::string> m_password;
    bool m_keep_dots = false;
};

} // namespace qorva_egress
