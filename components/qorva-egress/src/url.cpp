/*
 * Turns URL text into `Url` values through libcurl's URL parser, and encodes text for paths,
 * queries and form bodies. A parse first makes sure libcurl is loaded, lets `prepare` clean the
 * text, hands it to a CURLU handle and has `UrlAccess::from_handle` copy the parts out. It then
 * parses the written form a second time and accepts the URL if host and port agree. `join` and
 * `without_userinfo` start again from the stored text, so that text has to stay parseable. The
 * encoders at the end share `escape` and need no libcurl.
 */
#include <qorva_egress/url.hpp>

#include "curl_api.hpp"

#include <charconv>
#include <memory>
#include <optional>

namespace qorva_egress {

namespace {

struct CurlUrlDeleter {
    void operator()(CURLU* handle) const { curl::calls().url_cleanup(handle); }
};
using CurlUrlHandle = std::unique_ptr<CURLU, CurlUrlDeleter>;

// Lets schemes that libcurl has no protocol handler for through the parser. Such a URL gets 0 from
// `port_or_default` unless it states a port.
constexpr unsigned parse_flags = CURLU_NON_SUPPORT_SCHEME;

// A URL parsed with its dots kept must be parsed with the same flag again, or libcurl would fold
// "/a/../b" into "/b".
unsigned flags_for(bool keep_dots) {
    return keep_dots ? parse_flags | CURLU_PATH_AS_IS : parse_flags;
}

EgressError url_error(CURLUcode code) {
    return EgressError::transport(EgressError::Kind::InvalidRequest,
                                  std::string("builder error: invalid URL: ") +
                                      curl::calls().url_strerror(code));
}

/// URLs are parsed by libcurl, opened at the first parse; its absence is the parse's error.
std::optional<EgressError> curl_unavailable() {
    // The message comes from the loader and not from `url_error`, because that function asks
    // libcurl itself for its text.
    const auto& loaded = curl::load();
    if (loaded) return std::nullopt;
    return EgressError::transport(EgressError::Kind::InvalidRequest, "builder error: " + loaded.error());
}

bool is_c0_or_space(unsigned char c) {
    return c <= 0x20;
}

// Brings a URL text into the form libcurl's parser accepts, the way a browser would: surrounding
// controls and spaces trimmed, tabs and line breaks removed, and after the authority every space,
// control, non-ASCII byte and '"', '<', '>' percent-encoded (libcurl refuses a raw space in a
// path or query instead of encoding it).
std::string prepare(std::string_view text) {
    // The casts to unsigned matter: as a signed char, a byte from 0x80 up would be negative and
    // count as a control.
    while (!text.empty() && is_c0_or_space(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_c0_or_space(static_cast<unsigned char>(text.back()))) {
        text.remove_suffix(1);
    }
    std::string cleaned;
    cleaned.reserve(text.size());
    for (const char c : text) {
        if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
    }
    std::size_t rest = 0; // where path, query and fragment begin
    if (const auto sep = cleaned.find("://"); sep != std::string::npos) {
        rest = cleaned.find_first_of("/?#", sep + 3);
        if (rest == std::string::npos) return cleaned;
    } else if (!cleaned.empty() && (cleaned.front() == '/' || cleaned.front() == '?' ||
                                    cleaned.front() == '#' || cleaned.front() == '.')) {
        rest = 0; // a relative reference: all of it is path, query or fragment
    } else if (cleaned.find(':') != std::string::npos) {
        return cleaned; // scheme without "//": left to the parser
    }
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out = cleaned.substr(0, rest);
    for (std::size_t i = rest; i < cleaned.size(); ++i) {
        const auto c = static_cast<unsigned char>(cleaned[i]);
        // '%' is not in this set, so escapes already in the text are not encoded twice. A quote
        // (0x22) becomes "%22", and a UTF-8 "é" (C3 A9) becomes "%C3%A9".
        if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>') {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// Copies one part out of the handle. A part the URL does not have and a part libcurl cannot
// deliver both come back as nullopt, so callers choose their own default. The text belongs to
// libcurl's allocator, so it is copied first and then released with libcurl's own free.
std::optional<std::string> get_part(CURLU* handle, CURLUPart part, unsigned flags = 0) {
    char* value = nullptr;
    if (curl::calls().url_get(handle, part, &value, flags) != CURLUE_OK || value == nullptr) {
        return std::nullopt;
    }
    std::string result(value);
    curl::calls().free(value);
    return result;
}

// Changes ASCII letters only and does not depend on the locale; bytes of other characters pass
// through untouched.
std::string ascii_lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

} // namespace

// Fills and changes the private fields of `Url` for the functions here. `from_handle` reads a
// handle that already holds a parsed URL, and may rewrite the host in it.
struct UrlAccess {
    static std::expected<Url, EgressError> from_handle(CURLU* handle) {
        auto host = get_part(handle, CURLUPART_HOST);
        // A URL without a host, such as "mailto:x", is refused even though its scheme would pass
        // the parser.
        if (!host || host->empty()) return std::unexpected(url_error(CURLUE_NO_HOST));
        const std::string lowered = ascii_lower(*host);
        // The lowered host is written back into the handle so that the full text read at the end
        // names the same host as `m_host`.
        if (lowered != *host) {
            if (const auto rc = curl::calls().url_set(handle, CURLUPART_HOST, lowered.c_str(), 0);
                rc != CURLUE_OK) {
                return std::unexpected(url_error(rc));
            }
        }
        Url url;
        url.m_host = lowered;
        url.m_scheme = ascii_lower(get_part(handle, CURLUPART_SCHEME).value_or(""));
        // The port is set only when the URL states one; `port_or_default` supplies the scheme's
        // own. `from_chars` must consume the whole text and fit 16 bits, or the field stays empty.
        if (const auto port = get_part(handle, CURLUPART_PORT)) {
            std::uint16_t value = 0;
            const auto [end, ec] =
                std::from_chars(port->data(), port->data() + port->size(), value);
            if (ec == std::errc{} && end == port->data() + port->size()) url.m_port = value;
        }
        url.m_path = get_part(handle, CURLUPART_PATH).value_or("/");
        if (url.m_path.empty()) url.m_path = "/";
        url.m_query = get_part(handle, CURLUPART_QUERY);
        // User and password are stored decoded, so "a%40b" is kept as "a@b", while `m_text` keeps
        // the escaped form.
        url.m_user = get_part(handle, CURLUPART_USER, CURLU_URLDECODE);
        url.m_password = get_part(handle, CURLUPART_PASSWORD, CURLU_URLDECODE);
        // Read last, because the host may have been rewritten above.
        auto text = get_part(handle, CURLUPART_URL);
        if (!text) return std::unexpected(url_error(CURLUE_MALFORMED_INPUT));
        url.m_text = std::move(*text);
        return url;
    }

    static void clear_userinfo(Url& url) {
        url.m_user.reset();
        url.m_password.reset();
    }
    static void set_text(Url& url, std::string text) { url.m_text = std::move(text); }
    static void set_keep_dots(Url& url, bool keep) { url.m_keep_dots = keep; }
};

std::expected<Url, EgressError> Url::parse(std::string_view text, DotSegments dots) {
    if (auto unavailable = curl_unavailable()) return std::unexpected(std::move(*unavailable));
    CurlUrlHandle handle(curl::calls().url());
    if (!handle) return std::unexpected(url_error(CURLUE_OUT_OF_MEMORY));
    const bool keep_dots = dots == DotSegments::Keep;
    const unsigned flags = flags_for(keep_dots);
    const std::string prepared = prepare(text);
    if (const auto rc = curl::calls().url_set(handle.get(), CURLUPART_URL, prepared.c_str(), flags);
        rc != CURLUE_OK) {
        return std::unexpected(url_error(rc));
    }
    auto url = UrlAccess::from_handle(handle.get());
    if (!url) return url;
    // Remembered so that `without_userinfo` parses the text under the same dot rule.
    UrlAccess::set_keep_dots(*url, keep_dots);
    // libcurl takes some raw bytes in a host (bytes that are not UTF-8, for one) and writes
    // them percent-encoded, a form it then refuses, or reads as another host: such a URL is
    // refused here, at once, rather than at its first join, redirect or request.
    CurlUrlHandle check(curl::calls().url());
    if (!check) return std::unexpected(url_error(CURLUE_OUT_OF_MEMORY));
    // Uses the same flags as the first parse; without them a scheme accepted there could be
    // refused here.
    if (const auto rc =
            curl::calls().url_set(check.get(), CURLUPART_URL, url->text().c_str(), flags);
        rc != CURLUE_OK) {
        return std::unexpected(url_error(rc));
    }
    // Nor may the written form name another host than the one checked: whatever vets this
    // URL's host must vet the host a request to its text reaches.
    auto reread = UrlAccess::from_handle(check.get());
    if (!reread || reread->host() != url->host() || reread->port() != url->port())
        return std::unexpected(url_error(CURLUE_BAD_HOSTNAME));
    return url;
}

std::expected<Url, EgressError> Url::join(std::string_view reference) const {
    if (auto unavailable = curl_unavailable()) return std::unexpected(std::move(*unavailable));
    CurlUrlHandle handle(curl::calls().url());
    if (!handle) return std::unexpected(url_error(CURLUE_OUT_OF_MEMORY));
    if (const auto rc = curl::calls().url_set(handle.get(), CURLUPART_URL, m_text.c_str(), parse_flags);
        rc != CURLUE_OK) {
        return std::unexpected(url_error(rc));
    }
    const std::string prepared = prepare(reference);
    if (const auto rc = curl::calls().url_set(handle.get(), CURLUPART_URL, prepared.c_str(), parse_flags);
        rc != CURLUE_OK) {
        return std::unexpected(url_error(rc));
    }
    return UrlAccess::from_handle(handle.get());
}

// A stated port wins; 0 means that none is stated and the scheme has no known default.
std::uint16_t Url::port_or_default() const {
    if (m_port) return *m_port;
    if (m_scheme == "http") return 80;
    if (m_scheme == "https") return 443;
    return 0;
}

std::string Url::origin() const {
    return m_scheme + "://" + m_host + ":" + std::to_string(port_or_default());
}

Url Url::without_userinfo() const {
    if (!m_user && !m_password) return *this;
    Url copy = *this;
    CurlUrlHandle handle(curl::calls().url());
    if (handle &&
        curl::calls().url_set(handle.get(), CURLUPART_URL, m_text.c_str(), flags_for(m_keep_dots)) ==
            CURLUE_OK) {
        // Setting a part to null removes it. The login options go too, since libcurl keeps them
        // apart from user and password.
        curl::calls().url_set(handle.get(), CURLUPART_USER, nullptr, 0);
        curl::calls().url_set(handle.get(), CURLUPART_PASSWORD, nullptr, 0);
        curl::calls().url_set(handle.get(), CURLUPART_OPTIONS, nullptr, 0);
        if (auto text = get_part(handle.get(), CURLUPART_URL)) UrlAccess::set_text(copy, *text);
    }
    UrlAccess::clear_userinfo(copy);
    return copy;
}

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

bool is_alnum_byte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The high half of the byte picks the first digit: '/' is 0x2F and becomes "%2F". The byte must be
// unsigned, or the shift could give a negative index.
void append_escaped(std::string& out, unsigned char c) {
    out.push_back('%');
    out.push_back(kHexDigits[c >> 4]);
    out.push_back(kHexDigits[c & 0xf]);
}

enum class Space { Escaped, Plus };

/// `text` with ASCII letters, digits and the bytes of `kept` as they are, a space as "%20" or
/// "+", and every other byte as "%XX".
std::string escape(std::string_view text, std::string_view kept, Space space) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        // `kept` is consulted before the space rule, so a space listed there stays a raw space in
        // both modes. With `Plus`, a real '+' that is not kept becomes "%2B" and cannot be
        // confused with a space.
        if (is_alnum_byte(c) || kept.find(static_cast<char>(c)) != std::string_view::npos) {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ' && space == Space::Plus) {
            out.push_back('+');
        } else {
            append_escaped(out, c);
        }
    }
    return out;
}

// The two sets differ in '~' and '*': "a~*b" becomes "a~%2Ab" with the first and "a%7E*b" with the
// second.
constexpr std::string_view kUnreservedMarks = "-._~";
constexpr std::string_view kWhatwgFormMarks = "*-._";

} // namespace

std::string percent_encode_unreserved(std::string_view text) {
    return escape(text, kUnreservedMarks, Space::Escaped);
}

// '%' is encoded like any other byte unless it is in `kept`, so text that is already encoded gets
// encoded again: "%20" becomes "%2520".
std::string percent_encode(std::string_view text, std::string_view kept) {
    return escape(text, kept, Space::Escaped);
}

std::string form_encode(std::string_view text, FormMarks marks) {
    return escape(text, marks == FormMarks::Whatwg ? kWhatwgFormMarks : kUnreservedMarks, Space::Plus);
}

// Keeps the order and any repeated keys: a="1 2" followed by a="&" gives "a=1+2&a=%26".
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string body;
    for (const auto& [key, value] : pairs) {
        // An empty body means the first pair. Even a pair with an empty key and value adds "=", so
        // every later pair gets its separator.
        if (!body.empty()) body.push_back('&');
        body += form_encode(key);
        body.push_back('=');
        body += form_encode(value);
    }
    return body;
}

} // namespace qorva_egress
