/*
 * Decides whether a URL may be visited by matching its host against block rules from config.yaml
 * and from the shared list files that it names. read_policy turns the YAML into a WebsitePolicy,
 * passing inline and file rules through normalize_website_rule so that they and the URL hosts
 * share one lower-case ASCII form; the comparison itself is exact and relies on this.
 * WebsitePolicyCache keeps the last policy that loaded and hands out copies of it. Its check
 * reduces the URL to a host, gets the policy from load and takes the first rule that
 * match_website_rule finds. The free functions share one process-wide cache.
 */
#include "host_text.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <qorva_base/fs.hpp>
#include <qorva_base/log.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_config/paths.hpp>
#include <qorva_config/yaml_syntax.hpp>
#include <qorva_egress/url.hpp>
#include <qorva_egress/website_policy.hpp>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

namespace qorva_egress {

namespace {

constexpr std::string_view log_target = "qorva_tools::website_policy";
// Readers have byte caps: a config or blocklist file beyond this is treated as unreadable.
constexpr std::size_t max_config_bytes = 4u * 1024 * 1024;
/// Deeper nesting of config.yaml is refused before yaml-cpp, whose parser recurses per level.
constexpr std::size_t max_yaml_depth = 128;
constexpr std::size_t max_blocklist_bytes = 16u * 1024 * 1024;

// File names need not be valid UTF-8, so this text, used in messages and as a rule's source, may
// differ from the real name. Open files by the path itself, not by this text.
std::string path_text(const std::filesystem::path& path) {
    return qorva_base::to_utf8_lossy(path.string());
}

// yaml-cpp tags an unquoted scalar "?" and a quoted one "!". That difference lets a quoted "true"
// or "123" stay a string while the bare form is read as a boolean or number.
bool is_plain(const YAML::Node& node) {
    return node.Tag() == "?" || node.Tag().empty();
}

bool is_core_bool(const std::string& text) {
    return text == "true" || text == "True" || text == "TRUE" || text == "false" ||
           text == "False" || text == "FALSE";
}

bool is_core_number(const std::string& text) {
    if (text.empty()) return false;
    std::size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
    if (i >= text.size()) return false;
    const std::string rest = text.substr(i);
    if (rest == ".inf" || rest == ".Inf" || rest == ".INF") return true;
    // Compared with the sign still in place, unlike infinity: "-.inf" is a number, "-.nan" is not.
    if (text == ".nan" || text == ".NaN" || text == ".NAN") return true;
    if (rest.starts_with("0x") || rest.starts_with("0o")) return rest.size() > 2;
    bool digits = false;
    bool dot = false;
    bool exponent = false;
    for (std::size_t k = 0; k < rest.size(); ++k) {
        const char c = rest[k];
        if (c >= '0' && c <= '9') {
            digits = true;
        } else if (c == '.' && !dot && !exponent) {
            dot = true;
        } else if ((c == 'e' || c == 'E') && digits && !exponent) {
            exponent = true;
            digits = false;
            // Steps over a sign directly after the e, as in "1e-5". A sign anywhere later fails
            // the scan.
            if (k + 1 < rest.size() && (rest[k + 1] == '+' || rest[k + 1] == '-')) ++k;
        } else {
            return false;
        }
    }
    return digits;
}

/// A node that counts as null: an explicit or implicit null.
bool is_null(const YAML::Node& node) {
    return !node.IsDefined() || node.IsNull();
}

/// The text of a string scalar; nullopt for other nodes (and for plain scalars that the core
/// schema reads as booleans or numbers).
std::optional<std::string> string_scalar(const YAML::Node& node) {
    if (!node.IsScalar()) return std::nullopt;
    const std::string& text = node.Scalar();
    if (is_plain(node) && (is_core_bool(text) || is_core_number(text))) return std::nullopt;
    return text;
}

// Accepts just the six unquoted spellings below. "yes", "on", 1 or a quoted "true" give nullopt,
// which read_policy reports as EnabledNotBoolean instead of falling back to a default.
std::optional<bool> bool_scalar(const YAML::Node& node) {
    if (!node.IsScalar() || !is_plain(node)) return std::nullopt;
    const std::string& text = node.Scalar();
    if (text == "true" || text == "True" || text == "TRUE") return true;
    if (text == "false" || text == "False" || text == "FALSE") return false;
    return std::nullopt;
}

// An empty HOME counts as unset and falls through to the password database entry of the real user
// id. The result is nullopt when neither names a directory.
std::optional<std::filesystem::path> user_home_dir(const qorva_base::Environment& env) {
    if (auto home = env.get("HOME"); home && !home->empty()) return std::filesystem::path(*home);
    if (const passwd* entry = getpwuid(getuid());
        entry != nullptr && entry->pw_dir != nullptr && entry->pw_dir[0] != '\0') {
        return std::filesystem::path(entry->pw_dir);
    }
    return std::nullopt;
}

// Drops a rule only when both its text and its source repeat. The same rule from the config and
// from a file is kept twice, and since matching returns the first hit, the order of adding decides
// which source a block names.
void add_rule(WebsitePolicy& policy, std::string rule, const std::string& source) {
    for (const WebsiteRule& existing : policy.rules) {
        if (existing.rule == rule && existing.source == source) return;
    }
    policy.rules.push_back({std::move(rule), source});
}

/// A URL's host as rules are matched against it: normalised, internationalised names in their
/// ASCII form.
std::string policy_host(std::string_view host) {
    return detail::canonical_host(normalize_host(host));
}

/// The host of a URL as the policy compares it; "" when there is none.
std::string url_host_for_policy(std::string_view url) {
    if (const auto parsed = Url::parse(url)) return policy_host(parsed->host());
    if (url.find("://") != std::string_view::npos) return {};
    // A bare "host/path" or "host:port/path" is read as an http URL; a text whose first colon
    // comes before any "/" and is not followed by a port number has a scheme of its own
    // ("mailto:...") and no host.
    const auto colon = url.find(':');
    const auto slash = url.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
        // If "example.com:8080/x" gets this far, its first colon is at index 11, before the slash
        // at 16, and is followed by an 8, so the text goes on to be read as http. In "a/b:c" the
        // slash comes first and the colon belongs to the path.
        if (colon + 1 >= url.size() || url[colon + 1] < '0' || url[colon + 1] > '9') return {};
    }
    if (const auto parsed = Url::parse("http://" + std::string(url))) {
        return policy_host(parsed->host());
    }
    return {};
}

// Walks down from the root to security and website_blocklist. A missing or null step gives a
// default WebsitePolicy, whereas a value of the wrong type is an error, so a mistyped section is
// reported rather than taken for no policy. Both lists have their type checked before enabled is
// read, so a malformed list is an error even when enabled is false.
std::expected<WebsitePolicy, WebsitePolicyError> read_policy(const qorva_base::Environment& env) {
    const std::filesystem::path home = qorva_config::config_home_dir(env);
    if (home.empty()) return WebsitePolicy{};
    const std::filesystem::path config = home / "config.yaml";
    const std::string shown = path_text(config);
    using Kind = WebsitePolicyError::Kind;

    std::error_code status_error;
    (void)std::filesystem::status(config, status_error);
    if (status_error || !std::filesystem::exists(config, status_error)) return WebsitePolicy{};

    const auto text = qorva_base::read_file_capped(config, max_config_bytes);
    if (!text)
        return std::unexpected(WebsitePolicyError(Kind::Read, shown, text.error().display()));
    if (auto error = qorva_config::yaml_syntax_error(*text, max_yaml_depth))
        return std::unexpected(WebsitePolicyError(Kind::InvalidYaml, shown, *error));
    YAML::Node root;
    // YAML::Load reports bad input by throwing, so the exception is turned into the same
    // InvalidYaml error that the syntax check above gives.
    try {
        root = YAML::Load(*text);
    } catch (const YAML::Exception& error) {
        return std::unexpected(WebsitePolicyError(Kind::InvalidYaml, shown, error.what()));
    }
    if (is_null(root)) return WebsitePolicy{};
    if (!root.IsMap()) return std::unexpected(WebsitePolicyError(Kind::RootNotMapping, shown));
    const YAML::Node security = root["security"];
    if (is_null(security)) return WebsitePolicy{};
    if (!security.IsMap()) {
        return std::unexpected(WebsitePolicyError(Kind::SecurityNotMapping, shown));
    }
    const YAML::Node blocklist = security["website_blocklist"];
    if (is_null(blocklist)) return WebsitePolicy{};
    if (!blocklist.IsMap()) {
        return std::unexpected(WebsitePolicyError(Kind::BlocklistNotMapping, shown));
    }
    const YAML::Node domains = blocklist["domains"];
    if (!is_null(domains) && !domains.IsSequence()) {
        return std::unexpected(WebsitePolicyError(Kind::DomainsNotList, shown));
    }
    const YAML::Node shared_files = blocklist["shared_files"];
    if (!is_null(shared_files) && !shared_files.IsSequence()) {
        return std::unexpected(WebsitePolicyError(Kind::SharedFilesNotList, shown));
    }
    WebsitePolicy policy;
    // Once a website_blocklist mapping exists it is on unless enabled says otherwise, so a section
    // with nothing but domains takes effect.
    policy.enabled = true;
    if (const YAML::Node enabled = blocklist["enabled"]; !is_null(enabled)) {
        const auto value = bool_scalar(enabled);
        if (!value) return std::unexpected(WebsitePolicyError(Kind::EnabledNotBoolean, shown));
        policy.enabled = *value;
    }
    if (!is_null(domains)) {
        for (const YAML::Node& entry : domains) {
            const auto text_value = string_scalar(entry);
            // An entry that is not a string is passed over and the rest of the list still counts.
            // An unquoted 8.8 is a number and is dropped here; in quotes it is kept.
            if (!text_value) continue;
            if (auto rule = normalize_website_rule(*text_value)) add_rule(policy, *rule, "config");
        }
    }
    if (!is_null(shared_files)) {
        for (const YAML::Node& entry : shared_files) {
            const auto text_value = string_scalar(entry);
            if (!text_value || qorva_base::trim(*text_value).empty()) continue;
            std::filesystem::path path(expand_home_path(*text_value, env));
            // A relative entry is taken from the directory that holds config.yaml, not from the
            // working directory.
            if (!path.is_absolute()) path = home / path;
            const std::string source = path_text(path);
            // An unreadable file gives an empty list, so it costs neither the inline rules nor
            // those of the other files. The files are read even when enabled is false.
            for (std::string& rule : read_shared_blocklist(path)) {
                add_rule(policy, std::move(rule), source);
            }
        }
    }
    return policy;
}

} // namespace

// Only the YAML and read kinds carry a detail text. The other kinds come from the shape checks in
// read_policy and name the key that has the wrong type.
std::string WebsitePolicyError::display() const {
    switch (m_kind) {
    case Kind::InvalidYaml:
        return fmt::format("invalid config YAML at {}: {}", m_path, m_detail);
    case Kind::Read:
        return fmt::format("failed to read config file {}: {}", m_path, m_detail);
    case Kind::RootNotMapping:
        return fmt::format("config root must be a mapping (at {})", m_path);
    case Kind::SecurityNotMapping:
        return fmt::format("security must be a mapping (at {})", m_path);
    case Kind::BlocklistNotMapping:
        return fmt::format("security.website_blocklist must be a mapping (at {})", m_path);
    case Kind::DomainsNotList:
        return fmt::format("security.website_blocklist.domains must be a list (at {})", m_path);
    case Kind::SharedFilesNotList:
        return fmt::format("security.website_blocklist.shared_files must be a list (at {})",
                           m_path);
    case Kind::EnabledNotBoolean:
        return fmt::format("security.website_blocklist.enabled must be a boolean (at {})", m_path);
    }
    return {};
}

// Turns " Example.COM. " into "example.com". The trailing dot of a fully qualified name must go,
// or the exact comparison with a rule would fail.
std::string normalize_host(std::string_view text) {
    std::string host = qorva_base::to_lowercase(qorva_base::trim(text));
    while (!host.empty() && host.back() == '.')
        host.pop_back();
    return host;
}

std::optional<std::string> normalize_website_rule(std::string_view line) {
    std::string text = qorva_base::to_lowercase(qorva_base::trim(line));
    if (text.empty() || text.starts_with('#')) return std::nullopt;
    if (text.find("://") != std::string::npos) {
        if (const auto url = Url::parse(text)) text = url->host();
    }
    if (const auto slash = text.find('/'); slash != std::string::npos) text.resize(slash);
    text = std::string(qorva_base::trim(text));
    while (!text.empty() && text.back() == '.')
        text.pop_back();
    if (text.empty()) return std::nullopt;
    if (text.starts_with("www.")) {
        if (text == "www.") return std::nullopt;
        text.erase(0, 4);
    }
    // An internationalised name is kept in its ASCII form, the form URL hosts are compared in,
    // so that "bücher.example" and "xn--bcher-kva.example" are one rule.
    if (text.starts_with("*.")) return "*." + detail::canonical_host(text.substr(2));
    return detail::canonical_host(text);
}

// Expands just "~" and a leading "~/". A form such as "~other/x" comes back unchanged, and so does
// the whole text when no home directory is known.
std::string expand_home_path(std::string_view text, const qorva_base::Environment& env) {
    if (text != "~" && !text.starts_with("~/")) return std::string(text);
    const auto home = user_home_dir(env);
    if (!home) return std::string(text);
    if (text == "~") return home->string();
    // Skips the slash along with the tilde: joining a path with an absolute one such as "/x" would
    // discard the home directory.
    return (*home / std::string(text.substr(2))).string();
}

std::vector<std::string> read_shared_blocklist(const std::filesystem::path& path) {
    const auto text = qorva_base::read_file_capped(path, max_blocklist_bytes);
    if (!text) {
        QLOG_WARN(log_target,
                  fmt::format("Shared blocklist file unreadable (skipping): {} \u2014 {}",
                              path_text(path), text.error().display()));
        return {};
    }
    // The line views in the loop point into this string, so it has to outlive them; the rules
    // collected are strings of their own.
    const std::string valid = qorva_base::to_utf8_lossy(*text);
    std::vector<std::string> rules;
    std::size_t start = 0;
    // The "<=" and the break work together at the end of the text: a last line without a newline
    // is still read, and after a final newline one empty pass ends the loop.
    while (start <= valid.size()) {
        const auto end = valid.find('\n', start);
        const std::string_view line = std::string_view(valid).substr(
            start, end == std::string::npos ? std::string::npos : end - start);
        const std::string_view trimmed = qorva_base::trim(line);
        if (!trimmed.empty() && !trimmed.starts_with('#')) {
            if (auto rule = normalize_website_rule(trimmed)) rules.push_back(std::move(*rule));
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return rules;
}

// Compares whole labels. For base "example.com" (11 characters), "a.example.com" (13) has a dot at
// index 13 - 11 - 1 = 1 and matches, while "notexample.com" (14) has a "t" at index 2 and does
// not. A "*." prefix makes no difference, so such a rule covers the bare domain too. The host must
// already be in policy form, and the returned pointer lives only as long as the policy's rules.
const WebsiteRule* match_website_rule(const WebsitePolicy& policy, std::string_view host) {
    auto matches_domain = [host](std::string_view base) {
        if (host == base) return true;
        return host.size() > base.size() && host.ends_with(base) &&
               host[host.size() - base.size() - 1] == '.';
    };
    for (const WebsiteRule& rule : policy.rules) {
        if (rule.rule.empty()) continue;
        const std::string_view pattern = rule.rule;
        const std::string_view base = pattern.starts_with("*.") ? pattern.substr(2) : pattern;
        if (matches_domain(base)) return &rule;
    }
    return nullptr;
}

std::expected<WebsitePolicy, WebsitePolicyError> WebsitePolicyCache::load() {
    {
        const std::lock_guard lock(m_mutex);
        if (m_cached && m_clock.now_steady() - m_cached->second < freshness) {
            return m_cached->first;
        }
    }
    // Read without the lock, so slow file access does not hold up other callers. Two threads may
    // both read; the later one to finish leaves its result in the cache.
    auto policy = read_policy(m_env);
    // An error is not cached, so the next call tries the files again.
    if (!policy) return policy;
    const std::lock_guard lock(m_mutex);
    m_cached.emplace(*policy, m_clock.now_steady());
    return policy;
}

std::optional<WebsiteBlock> WebsitePolicyCache::check(std::string_view url) {
    {
        const std::lock_guard lock(m_mutex);
        if (m_cached && !m_cached->first.enabled) return std::nullopt;
    }
    // Worked out before load, so a URL without a host costs no file access.
    const std::string host = url_host_for_policy(url);
    if (host.empty()) return std::nullopt;
    const auto policy = load();
    if (!policy) {
        QLOG_WARN(log_target,
                  "Website policy config error (failing open): " + policy.error().display());
        return std::nullopt;
    }
    if (!policy->enabled) return std::nullopt;
    // Points into this call's own copy of the policy, so it stays valid without the lock even if
    // another thread replaces the cached one.
    const WebsiteRule* rule = match_website_rule(*policy, host);
    if (rule == nullptr) return std::nullopt;
    QLOG_INFO(log_target, fmt::format("Blocked URL {} \u2014 matched rule '{}' from {}", url,
                                      rule->rule, rule->source));
    return WebsiteBlock{
        std::string(url),
        host,
        rule->rule,
        rule->source,
        fmt::format("Blocked by website policy: '{}' matched rule '{}' from {}", host, rule->rule,
                    rule->source),
    };
}

// Built on first use, and C++ guarantees that this happens once even when threads race. Both
// functions below go through it, so a load by one serves the other while it is fresh.
WebsitePolicyCache& website_policy_cache() {
    static WebsitePolicyCache cache;
    return cache;
}

std::optional<WebsiteBlock> check_website_policy(std::string_view url) {
    return website_policy_cache().check(url);
}

std::expected<WebsitePolicy, WebsitePolicyError> load_website_policy() {
    return website_policy_cache().load();
}

} // namespace qorva_egress
