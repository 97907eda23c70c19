/*
 * Sorts an outgoing request into allow, block or ask from its method, its URL and the caller's
 * allowlists. The host is made canonical and reduced to its registrable domain with the Public
 * Suffix List, and a chain of tests then runs in which the first match decides. Local hosts come
 * first, then shared platforms, the allowlists, the method, the shape of the URL and the domains
 * the user consented to; what is left becomes a question. The order is part of the rules, because
 * moving a test changes which hosts it can still see.
 */
#include "host_text.hpp"

#include <arpa/inet.h>
#include <libpsl.h>
#include <qorva_base/text.hpp>
#include <qorva_egress/classify.hpp>
#include <qorva_egress/url.hpp>

namespace qorva_egress {

const std::array<std::string_view, 30> PROVIDER_APEX_ALLOWLIST = {
    "anthropic.com", "openai.com",       "x.ai",          "mistral.ai",     "cohere.ai",
    "cohere.com",    "groq.com",         "perplexity.ai", "deepseek.com",   "together.ai",
    "together.xyz",  "openrouter.ai",    "fireworks.ai",  "voyageai.com",   "moonshot.ai",
    "moonshot.cn",   "tavily.com",       "brave.com",     "duckduckgo.com", "github.com",
    "gitlab.com",    "notion.com",       "notion.so",     "linear.app",     "crates.io",
    "pypi.org",      "pythonhosted.org", "npmjs.org",     "npmjs.com",      "rubygems.org",
};

// An entry covers the host itself and every subdomain of it. Entries must be lower case, because
// is_shared_platform_host compares them exactly.
const std::array<std::string_view, 42> SHARED_PLATFORM_HOSTS = {
    // code hosts' user content
    "raw.githubusercontent.com",
    "gist.github.com",
    "gist.githubusercontent.com",
    "githubusercontent.com",
    "github.io",
    "gitlab.io",
    // paste sites
    "pastebin.com",
    "paste.ee",
    "ghostbin.com",
    "hastebin.com",
    "termbin.com",
    // object stores
    "amazonaws.com",
    "blob.core.windows.net",
    "storage.googleapis.com",
    "r2.dev",
    "digitaloceanspaces.com",
    // tunnels
    "ngrok.io",
    "ngrok-free.app",
    "ngrok.app",
    "trycloudflare.com",
    // hosting platforms
    "workers.dev",
    "vercel.app",
    "netlify.app",
    "pages.dev",
    "onrender.com",
    "herokuapp.com",
    "glitch.me",
    "repl.co",
    "replit.dev",
    // request catchers
    "requestbin.com",
    "requestbin.net",
    "pipedream.net",
    "webhook.site",
    "beeceptor.com",
    // out-of-band testing services
    "burpcollaborator.net",
    "oastify.com",
    "oast.pro",
    "oast.live",
    "oast.site",
    "oast.online",
    "oast.fun",
    // canary tokens
    "canarytokens.com",
};

namespace {

// Both values are in host byte order. A prefix of 10 gives the mask 0xFFC00000; a prefix of 0 is
// handled apart because shifting a 32-bit value by 32 is undefined.
bool in_v4(std::uint32_t address, std::uint32_t network, int prefix) {
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return (address & mask) == (network & mask);
}

std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) {
    return (a << 24) | (b << 16) | (c << 8) | d;
}

std::string_view strip_brackets(std::string_view host) {
    while (!host.empty() && (host.front() == '[' || host.front() == ']'))
        host.remove_prefix(1);
    while (!host.empty() && (host.back() == '[' || host.back() == ']'))
        host.remove_suffix(1);
    return host;
}

// inet_pton needs a terminated string, hence the copy; 16 bytes hold an address of either family.
bool is_ip_literal(std::string_view host) {
    const std::string text(strip_brackets(host));
    unsigned char buffer[16];
    return inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
           inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

// Loaded once, on first use, and kept for the life of the process. The result can still be null
// when neither source gives a list, so callers have to test it.
const psl_ctx_t* psl_context() {
    static const psl_ctx_t* context = [] {
        const psl_ctx_t* latest = psl_latest(nullptr);
        return latest != nullptr ? latest : psl_builtin();
    }();
    return context;
}

bool is_run_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

// Any character outside letters, digits, '-' and '_' ends a run: "abc.defg" gives 4.
std::size_t longest_run(std::string_view text) {
    std::size_t best = 0;
    std::size_t current = 0;
    for (const char c : text) {
        current = is_run_char(c) ? current + 1 : 0;
        if (current > best) best = current;
    }
    return best;
}

} // namespace

bool is_local_or_private_host(std::string_view host) {
    const std::string text(strip_brackets(host));
    const std::string lower = qorva_base::to_ascii_lowercase(text);
    if (lower == "localhost" || lower == "localhost.localdomain") return true;
    if (text.size() <= 15) {
        in_addr address{};
        if (inet_pton(AF_INET, text.c_str(), &address) == 1) {
            const std::uint32_t a = ntohl(address.s_addr);
            return in_v4(a, v4(0, 0, 0, 0), 8) || in_v4(a, v4(10, 0, 0, 0), 8) ||
                   in_v4(a, v4(100, 64, 0, 0), 10) || in_v4(a, v4(127, 0, 0, 0), 8) ||
                   in_v4(a, v4(169, 254, 0, 0), 16) || in_v4(a, v4(172, 16, 0, 0), 12) ||
                   in_v4(a, v4(192, 168, 0, 0), 16);
        }
    }
    in6_addr address6{};
    if (inet_pton(AF_INET6, text.c_str(), &address6) == 1) {
        const unsigned char* b = address6.s6_addr;
        bool all_zero_but_last = true;
        for (int i = 0; i < 15; ++i) {
            if (b[i] != 0) all_zero_but_last = false;
        }
        if (all_zero_but_last && (b[15] == 0 || b[15] == 1)) return true; // :: and ::1
        // Clearing the lowest bit lets both FC and FD match; the next test keeps two bits of the
        // second byte, so FE 80 to FE BF match.
        if ((b[0] & 0xFE) == 0xFC) return true;                           // fc00::/7
        if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;           // fe80::/10
        return false;
    }
    return false;
}

bool is_shared_platform_host(std::string_view host) {
    for (const std::string_view entry : SHARED_PLATFORM_HOSTS) {
        if (host == entry) return true;
        // The dot keeps "mygithub.io" from matching "github.io" while "me.github.io" does. The
        // size test comes first so that the index before the suffix exists.
        if (host.size() > entry.size() && host.ends_with(entry) &&
            host[host.size() - entry.size() - 1] == '.') {
            return true;
        }
    }
    return false;
}

// Gives "b.co.uk" for "a.b.co.uk", and nullopt for an IP address or a name that is itself a public
// suffix.
std::optional<std::string> registrable_domain(std::string_view host) {
    const std::string lower = qorva_base::to_ascii_lowercase(host);
    if (lower.empty() || is_ip_literal(lower)) return std::nullopt;
    const psl_ctx_t* context = psl_context();
    if (context == nullptr) return std::nullopt;
    const char* domain = psl_registrable_domain(context, lower.c_str());
    if (domain == nullptr) return std::nullopt;
    // The pointer from libpsl leads into `lower`, so the text is copied before that string goes
    // away.
    return std::string(domain);
}

// Empty text is dropped, so a set filled here never matches the empty host of a URL that did not
// parse. Shared platforms are dropped because one entry would stand for all their users' sites.
void insert_apex(std::set<std::string>& set, std::string_view text) {
    std::string value = qorva_base::to_ascii_lowercase(qorva_base::trim(text));
    if (value.empty() || is_shared_platform_host(value)) return;
    set.insert(std::move(value));
}

EgressClass classify_egress(std::string_view method, std::string_view url,
                            const EgressAllowlists& allowlists) {
    const auto parsed = Url::parse(url);
    // Trailing dots and IDN spellings name the same host as their canonical form; comparing the
    // canonical form keeps "localhost." local and "api.openai.com." allowlisted.
    const std::string host = parsed ? detail::canonical_host(parsed->host()) : std::string();

    if (is_local_or_private_host(host)) return EgressAllow{};

    const bool shared = is_shared_platform_host(host);
    // An IP address or a name without a registrable domain stands for itself in the allowlists.
    const std::string apex = registrable_domain(host).value_or(host);

    // Only an entry for the exact host opens a shared platform; an allowed or consented domain
    // does not count here.
    if (shared) {
        if (allowlists.host_allow.contains(host)) return EgressAllow{};
        return EgressBlock{host, std::string(block_reason_shared_platform), true};
    }
    if (allowlists.apex_allow.contains(apex) || allowlists.host_allow.contains(host)) {
        return EgressAllow{};
    }
    // The method alone decides, since no body is passed in to look at.
    if (method == "POST" || method == "PUT" || method == "PATCH") {
        return EgressBlock{host, std::string(method) + " with body to a non-allowlisted host",
                           false};
    }
    const std::string path = parsed ? parsed->path() : std::string();
    const std::string query = parsed ? parsed->query().value_or("") : std::string();
    // The '?' is not counted in the length: a path of 60 and a query of 37 reach 97. In the run
    // test it keeps a run from spanning path and query.
    if (path.size() + query.size() >= 97 || longest_run(path + "?" + query) >= 24) {
        return EgressBlock{host, std::string(block_reason_exfil_shaped_get), false};
    }
    // A domain the user consented to ("always") lets plain requests pass; the shapes above stay
    // refused for it as for any host on no list.
    if (allowlists.consented.contains(apex)) return EgressAllow{};
    return EgressAsk{host, apex, std::string(ask_reason_new_destination)};
}

} // namespace qorva_egress
