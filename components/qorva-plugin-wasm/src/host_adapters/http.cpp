/*
 * Checks a plugin's HTTP request step by step, sends it if nothing refuses it, and masks permitted
 * secrets in the body that comes back. The host is matched against glob patterns first, then
 * secrets are filled into the headers, and only then are names resolved and addresses judged.
 * Addresses are judged twice: once for the whole URL, and again on the list the connection is then
 * pinned to. The free functions take the resolver and the address test as arguments, so the same
 * logic serves both the system resolver and a guard held by the object. After construction the
 * object is only read, and each request builds its own client.
 */
#include <qorva_plugin_wasm/host_adapters/http.hpp>

#include <qorva_base/log.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_egress/client.hpp>
#include <qorva_egress/url.hpp>
#include <qorva_json/reader.hpp>
#include <qorva_runtime/cancel.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>

namespace qorva_plugin_wasm::host_adapters {

using qorva_egress::IpAddress;

namespace {

class EmptySource final : public SecretSource {
public:
    std::optional<std::string> get(std::string_view) const override { return std::nullopt; }
};

// Accepts the characters of an HTTP token: digits, letters and the listed punctuation. Setting bit
// 0x20 folds upper case onto lower ('A' 0x41 becomes 0x61), and bytes from 0x80 up stay outside
// the letter range.
bool is_tchar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Used for header names and for the method; the empty string is refused explicitly because
// `all_of` would accept it.
bool is_token(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

// Tab, printable ASCII and bytes from 0x80 up pass, and so does an empty value. CR and LF are
// refused, so a value cannot end its header line and begin another.
bool valid_header_value(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c != 0x7f);
    });
}

// Gives the one spelling that the name and literal tests compare: trimmed, ASCII lower case, no
// trailing dots, so " Example.COM.." becomes "example.com". The result is empty when the input
// holds nothing but dots, and callers must allow for that.
std::string normalise_host(std::string_view host) {
    std::string h(qorva_base::trim(host));
    for (char& c : h) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    while (!h.empty() && h.back() == '.') h.pop_back();
    return h;
}

// Tries the bare form first, then the bracketed form that URLs use for IPv6: "[::1]" is parsed as
// "::1". Nullopt means the host is a name and has to be resolved.
std::optional<IpAddress> ip_literal(const std::string& host) {
    if (auto ip = IpAddress::parse(host)) return ip;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return IpAddress::parse(host.substr(1, host.size() - 2));
    return std::nullopt;
}

// An exact comparison, so `host` must already have gone through `normalise_host`.
bool internal_name(const std::string& host) {
    return std::find(qorva_egress::INTERNAL_HOST_NAMES.begin(), qorva_egress::INTERNAL_HOST_NAMES.end(), host) !=
           qorva_egress::INTERNAL_HOST_NAMES.end();
}

// Glob matching over bytes; `**` has been checked to stand alone in its component.
bool match_from(std::string_view p, std::string_view t) {
    // `star_p` is the pattern position just after the latest star and `star_t` the text position
    // where that star's match currently ends. A later star overwrites both, since an earlier one
    // never needs to be widened again.
    std::size_t pi = 0, ti = 0, star_p = std::string_view::npos, star_t = 0;
    while (ti < t.size()) {
        // A run of stars counts as one and at first matches nothing. No character is special to
        // it, dots included: "*.example.com" matches "a.b.example.com" but not "example.com".
        if (pi < p.size() && p[pi] == '*') {
            while (pi < p.size() && p[pi] == '*') ++pi;
            star_p = pi;
            star_t = ti;
            continue;
        }
        if (pi < p.size()) {
            bool ok = false;
            std::size_t next = pi + 1;
            if (p[pi] == '?') {
                ok = true;
            } else if (p[pi] == '[') {
                std::size_t j = pi + 1;
                bool negate = j < p.size() && p[j] == '!';
                if (negate) ++j;
                bool hit = false;
                bool first = true;
                // `first` makes a "]" directly after "[" or "[!" a member of the class instead of
                // its end, the same rule `compile_glob` uses to find the closing bracket.
                while (j < p.size() && (first || p[j] != ']')) {
                    first = false;
                    char lo = p[j];
                    // A range needs a character after the "-" that is not the closing bracket, so
                    // "[a-c]" is a range while "[a-]" lists "a" and "-".
                    if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') {
                        if (t[ti] >= lo && t[ti] <= p[j + 2]) hit = true;
                        j += 3;
                    } else {
                        if (t[ti] == lo) hit = true;
                        ++j;
                    }
                }
                // With "!" the result is inverted: the class matches when no member did.
                ok = hit != negate;
                next = j + 1;
            } else {
                ok = p[pi] == t[ti];
            }
            if (ok) {
                pi = next;
                ++ti;
                continue;
            }
        }
        // On a mismatch the latest star takes one more byte and matching resumes after it; without
        // a star there is nothing to retry. For "*.b" on "a.a.b", the first "." matches but "b"
        // meets "a", so the star widens until the second "." is reached.
        if (star_p == std::string_view::npos) return false;
        pi = star_p;
        ti = ++star_t;
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    // The text is used up, so whatever pattern is left must be stars: "api*" matches "api", "api?"
    // does not.
    return pi == p.size();
}

} // namespace

std::shared_ptr<const SecretSource> empty_secret_source() {
    // One shared instance, created on first use; it holds no state, so sharing it between threads
    // needs no lock.
    static const auto source = std::make_shared<const EmptySource>();
    return source;
}

// The detail appears only for header, network and client build errors. The other kinds have fixed
// texts, so a refusal does not tell the guest which address or pattern decided it.
std::string GatedHttpError::display() const {
    switch (m_kind) {
    case Kind::PermissionDenied: return "permission denied: network";
    case Kind::InvalidUrl: return "invalid url";
    case Kind::Blocked: return "blocked: url targets a private or internal network address";
    case Kind::InvalidMethod: return "invalid method";
    case Kind::InvalidHeader: return "invalid header: " + m_detail;
    case Kind::BodyTooLarge: return "response body too large";
    case Kind::Network: return "network: " + m_detail;
    case Kind::ClientBuild: return "client build: " + m_detail;
    }
    return m_detail;
}

std::expected<void, std::string> compile_glob(std::string_view pattern) {
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '*' && i + 1 < pattern.size() && pattern[i + 1] == '*') {
            const bool starts = i == 0 || pattern[i - 1] == '/';
            std::size_t end = i;
            while (end < pattern.size() && pattern[end] == '*') ++end;
            const bool ends = end == pattern.size() || pattern[end] == '/';
            if (!starts || !ends) return std::unexpected(std::string("wildcards are either regular `*` or recursive `**`"));
            // Lands on the last star so that the loop's increment moves past the run; otherwise
            // its second star would be tested as the start of a new one.
            i = end - 1;
        } else if (c == '[') {
            std::size_t j = i + 1;
            if (j < pattern.size() && pattern[j] == '!') ++j;
            // A "]" in first place is a member, so "[]a]" is valid while "[]" is reported as
            // unclosed.
            if (j < pattern.size() && pattern[j] == ']') ++j;
            while (j < pattern.size() && pattern[j] != ']') ++j;
            if (j >= pattern.size()) return std::unexpected(std::string("unclosed character class"));
            i = j;
        }
    }
    return {};
}

// The pattern must have passed `compile_glob`, because the matcher does not report an unclosed
// class.
bool glob_matches(std::string_view pattern, std::string_view text) { return match_from(pattern, text); }

bool is_private_or_internal_ip(const IpAddress& address) {
    if (qorva_egress::is_private_address(address)) return true;
    if (address.family() == IpAddress::Family::V6) {
        const auto& o = address.octets();
        const bool compatible = std::all_of(o.begin(), o.begin() + 12, [](std::uint8_t b) { return b == 0; });
        if (compatible && (o[12] == 127 || (o[12] == 0 && o[13] == 0 && o[14] == 0 && o[15] == 0))) return true;
        if (o[0] == 0xfd && o[1] == 0x00 && o[2] == 0x0e && o[3] == 0xc2) return true; // fd00:ec2::/32 metadata
    }
    return false;
}

std::vector<IpAddress> lookup_host_addrs(const std::string& host) { return qorva_egress::resolve_host_addresses(host); }

namespace {

bool judge_url(std::string_view url, const qorva_egress::HostResolver& lookup,
               const std::function<bool(const IpAddress&)>& refused) {
    auto parsed = qorva_egress::Url::parse(url);
    if (!parsed) return false;
    if (parsed->scheme() != "http" && parsed->scheme() != "https") return false;
    auto whatwg = qorva_egress::url_host(url);
    if (!whatwg) return false;
    const std::string host = normalise_host(*whatwg);
    if (host.empty() || internal_name(host)) return false;
    if (auto ip = ip_literal(host)) return !refused(*ip);
    auto addresses = lookup(host);
    if (addresses.empty()) return false;
    return std::none_of(addresses.begin(), addresses.end(), refused);
}

} // namespace

bool url_is_public(std::string_view url) { return judge_url(url, lookup_host_addrs, is_private_or_internal_ip); }

std::optional<std::vector<qorva_egress::SocketAddress>>
resolve_pinned(std::string_view host_text, std::uint16_t port, const qorva_egress::HostResolver& lookup,
               const std::function<bool(const IpAddress&)>& refused_in) {
    // An empty `std::function` throws when called, so the default test is put in here; `lookup`
    // gets the same treatment below.
    const auto refused = refused_in ? refused_in : std::function<bool(const IpAddress&)>(is_private_or_internal_ip);
    const std::string host = normalise_host(host_text);
    if (auto ip = ip_literal(host)) {
        if (refused(*ip)) return std::nullopt;
        // A literal needs no lookup; the checked address itself is the whole list.
        return std::vector<qorva_egress::SocketAddress>{{*ip, port}};
    }
    auto addresses = lookup ? lookup(host) : lookup_host_addrs(host);
    // All or nothing: refused addresses are not filtered out, they make the whole host unusable.
    if (addresses.empty() || std::any_of(addresses.begin(), addresses.end(), refused)) return std::nullopt;
    std::vector<qorva_egress::SocketAddress> out;
    for (const auto& a : addresses) out.push_back({a, port});
    return out;
}

std::expected<HeaderList, std::string> parse_headers_json(std::string_view text) {
    const std::string_view trimmed = qorva_base::trim(text);
    if (trimmed.empty() || trimmed == "{}") return HeaderList{};
    auto value = qorva_json::parse(trimmed);
    if (!value) return std::unexpected("http_request: malformed headers-json: " + value.error().display());
    if (!value->is_object()) return std::unexpected(std::string("http_request: headers-json must be a JSON object"));
    HeaderList out;
    for (auto it = value->begin(); it != value->end(); ++it) {
        // One member that is not a string, such as {"x": 1}, fails the whole call; no partial
        // header list is returned.
        if (!it.value().is_string()) {
            return std::unexpected("http_request: header '" + it.key() + "' value must be a JSON string");
        }
        out.emplace_back(it.key(), it.value().get<std::string>());
    }
    return out;
}

// A null secret source is replaced by the empty one, so later code can call `get` without a test.
// If every pattern is dropped the allowlist stays empty, and an empty allowlist refuses every
// host.
GatedHttp::GatedHttp(std::string plugin, const std::vector<std::string>& allowlist,
                     std::vector<std::string> permitted_secrets, std::shared_ptr<const SecretSource> secret_source,
                     std::optional<qorva_egress::AddressGuard> guard)
    : m_plugin(std::move(plugin)), m_permitted_secrets(std::move(permitted_secrets)),
      m_secret_source(secret_source ? std::move(secret_source) : empty_secret_source()), m_guard(std::move(guard)) {
    for (const auto& entry : allowlist) {
        if (auto compiled = compile_glob(entry); !compiled) {
            QLOG_WARN(http_target, "gated http: dropping invalid allowlist pattern",
                      {{"plugin", m_plugin}, {"pattern", entry}, {"error", compiled.error()}});
            continue;
        }
        m_allowlist.push_back(entry);
    }
}

bool GatedHttp::refused(const IpAddress& address) const {
    // A guard replaces the built-in test entirely; it is not applied on top of it.
    if (m_guard) return !m_guard->permits(address);
    return is_private_or_internal_ip(address);
}

std::vector<IpAddress> GatedHttp::lookup(const std::string& host) const {
    // A guard may come without a resolver, in which case only the address test is replaced.
    if (m_guard && m_guard->resolver) return m_guard->resolver(host);
    return lookup_host_addrs(host);
}

bool GatedHttp::url_public(std::string_view url) const {
    return judge_url(url, [this](const std::string& h) { return lookup(h); },
                     [this](const IpAddress& a) { return refused(a); });
}

// Copies the text from left to right and never rescans what it inserted, so a secret whose value
// contains a template is not expanded further.
std::string GatedHttp::substitute_secrets(std::string_view text) const {
    static constexpr std::string_view open = "{{secret:";
    if (text.find(open) == std::string_view::npos) return std::string(text);
    std::string out;
    std::string_view rest = text;
    for (;;) {
        const auto start = rest.find(open);
        if (start == std::string_view::npos) {
            out.append(rest);
            break;
        }
        out.append(rest.substr(0, start));
        const auto close = rest.find("}}", start + open.size());
        // A template that is never closed is kept as written, together with everything after it.
        if (close == std::string_view::npos) {
            out.append(rest.substr(start));
            break;
        }
        // In "Bearer {{secret:API_KEY}}" the opening is found at 7 and is 9 long, and the close is
        // at 23, so the name is the 7 bytes from 16.
        const std::string_view name = rest.substr(start + open.size(), close - start - open.size());
        std::optional<std::string> value;
        // Permission is tested before the source is asked, so names outside the list are not
        // looked up. A permitted name without a value ends the same way: its template stays in the
        // text.
        if (std::find(m_permitted_secrets.begin(), m_permitted_secrets.end(), name) != m_permitted_secrets.end()) {
            value = m_secret_source->get(name);
        }
        if (value) out.append(*value);
        else out.append(rest.substr(start, close + 2 - start));
        rest = rest.substr(close + 2);
    }
    return out;
}

std::string GatedHttp::redact_secrets(std::string_view body) const {
    std::vector<std::string> values;
    for (const auto& name : m_permitted_secrets) {
        // Empty values must be left out: one would match at every position and advance by nothing,
        // so the loop below would never end.
        if (auto value = m_secret_source->get(name); value && !value->empty()) values.push_back(std::move(*value));
    }
    if (values.empty()) return std::string(body);
    std::string out;
    out.reserve(body.size());
    std::uint64_t hits = 0;
    for (std::size_t i = 0; i < body.size();) {
        const std::string* matched = nullptr;
        for (const auto& v : values) {
            // Near the end of the body `compare` sees only the bytes that remain, which cannot
            // equal a longer value.
            if (body.compare(i, v.size(), v) == 0) {
                matched = &v;
                break;
            }
        }
        if (matched) {
            out.append("<REDACTED>");
            ++hits;
            i += matched->size();
        } else {
            out.push_back(body[i]);
            ++i;
        }
    }
    // The log gets the number of replacements, not the secret or its name.
    if (hits > 0) {
        QLOG_WARN(http_target, "gated http: secret value detected in response body, redacted",
                  {{"plugin", m_plugin}, {"hits", hits}});
    }
    return out;
}

// The order of the steps matters. A host outside the allowlist is turned away before any secret is
// read or any name is resolved, and nothing is sent until the final address list has been
// accepted. Each failure returns at once with its own error kind.
std::expected<HttpReply, GatedHttpError> GatedHttp::http_request(const std::string& url, const std::string& method,
                                                                  const HeaderList& headers,
                                                                  const std::string& body) const {
    using Kind = GatedHttpError::Kind;
    // 1. The URL and its host as WHATWG writes it (a trailing dot kept for matching).
    auto parsed = qorva_egress::Url::parse(url);
    if (!parsed) return std::unexpected(GatedHttpError(Kind::InvalidUrl));
    auto normal_host = qorva_egress::url_host(url);
    if (!normal_host) return std::unexpected(GatedHttpError(Kind::InvalidUrl));
    std::string host = *normal_host;
    // With the dot kept, "api.example.com." does not match "*.example.com"; a pattern has to allow
    // for the dot itself.
    if (!parsed->host().empty() && parsed->host().back() == '.') host += '.';
    // 2. The allowlist.
    if (std::none_of(m_allowlist.begin(), m_allowlist.end(),
                     [&](const std::string& p) { return glob_matches(p, host); })) {
        QLOG_WARN(http_target, "gated http: host not in allowlist; denying", {{"plugin", m_plugin}, {"host", host}});
        return std::unexpected(GatedHttpError(Kind::PermissionDenied));
    }
    // 3. Headers, with secrets filled in.
    qorva_egress::Headers table;
    for (const auto& [name, value] : headers) {
        // Filling comes before validation so that the secret's own bytes are checked too: a value
        // with a line break is refused. The error texts name the header but leave out the filled
        // value.
        std::string filled = substitute_secrets(value);
        if (!is_token(name)) {
            return std::unexpected(GatedHttpError(Kind::InvalidHeader, "name '" + name + "': invalid HTTP header name"));
        }
        if (!valid_header_value(filled)) {
            return std::unexpected(GatedHttpError(Kind::InvalidHeader, "value for '" + name + "': failed to parse header value"));
        }
        std::string lower = name;
        for (char& c : lower) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        table.append(std::move(lower), std::move(filled), qorva_egress::Sensitivity::Sensitive);
    }
    // 4. Scheme, internal names and addresses.
    if (!url_public(parsed->text())) {
        QLOG_WARN(http_target, "gated http: url targets a private/internal address; denying",
                  {{"plugin", m_plugin}, {"host", host}});
        return std::unexpected(GatedHttpError(Kind::Blocked));
    }
    // 5. The method.
    if (!is_token(method)) return std::unexpected(GatedHttpError(Kind::InvalidMethod));
    // 6. The body, with secrets filled in when it is text.
    std::string outgoing = qorva_base::is_valid_utf8(body) ? substitute_secrets(body) : body;
    // 7. The addresses the connection may use.
    const std::uint16_t port = parsed->port_or_default();
    // Resolves again instead of relying on the earlier check, because a name can give a different
    // answer the second time. The addresses tested here are the ones handed to the client.
    auto pinned = resolve_pinned(*normal_host, port, [this](const std::string& h) { return lookup(h); },
                                 [this](const IpAddress& a) { return refused(a); });
    if (!pinned) return std::unexpected(GatedHttpError(Kind::Blocked));
    // 8. A client of its own for this request.
    auto builder = qorva_egress::EgressClient::builder();
    // A redirect is not followed, since its target would not have gone through the checks above.
    builder.total_timeout(std::chrono::seconds(30))
        .redirect(qorva_egress::RedirectPolicy::none())
        .default_header("Accept", "*/*")
        .max_body_bytes(http_max_body_bytes);
    // The pin is keyed by the host as the parsed URL holds it, lower-cased and without trailing
    // dots or IPv6 brackets.
    std::string pin_host = normalise_host(parsed->host());
    if (!pin_host.empty() && pin_host.front() == '[') pin_host = pin_host.substr(1, pin_host.size() - 2);
    // A literal address involves no name lookup, so there is nothing to pin.
    if (!ip_literal(pin_host)) {
        std::vector<std::string> addresses;
        for (const auto& a : *pinned) addresses.push_back(a.address.to_string());
        builder.resolve_to_addrs(pin_host, std::move(addresses));
    }
    auto client = builder.build();
    if (!client) return std::unexpected(GatedHttpError(Kind::ClientBuild, client.error().display()));
    // 9–10. Send and read the whole answer.
    auto request = client->request(method, parsed->text());
    request.headers(table);
    request.body(std::move(outgoing));
    // The token never cancels, so the calling thread can be held until the 30 second limit.
    auto response = request.send(qorva_runtime::CancelToken::never());
    if (!response) {
        // The client's own size limit gets a separate kind, so the guest can tell an oversized
        // answer from a connection failure.
        if (response.error().kind() == qorva_egress::EgressError::Kind::TooLarge) {
            return std::unexpected(GatedHttpError(Kind::BodyTooLarge));
        }
        return std::unexpected(GatedHttpError(Kind::Network, response.error().display()));
    }
    // Repeats the limit on the body actually received, before it is scanned and copied for
    // masking.
    if (response->body.size() > http_max_body_bytes) return std::unexpected(GatedHttpError(Kind::BodyTooLarge));
    // 11–12. Secrets masked in the answer.
    return HttpReply{static_cast<std::uint16_t>(response->status), redact_secrets(response->body)};
}

} // namespace qorva_plugin_wasm::host_adapters
