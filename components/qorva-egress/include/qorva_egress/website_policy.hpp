#pragma once
// The website policy: a user-kept blocklist of sites the agent's tools must not touch.
//
// It lives in `security.website_blocklist` of `config.yaml` in the data home and may pull more
// rules from shared text files. It is read on demand and kept for 30 seconds; whenever the file
// is broken the policy fails open (everything allowed, a warning logged).
//
//     if (auto block = qorva_egress::check_website_policy(url)) return refuse(block->message);
//
// The free functions use one process-wide cache on the system clock and the process
// environment; tests build their own `WebsitePolicyCache` with a fake clock.

#include <chrono>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <qorva_base/clock.hpp>
#include <qorva_base/env.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorva_egress {

struct WebsiteRule {
    std::string rule;   // the normalised pattern ("example.com", "*.example.com")
    std::string source; // "config" for inline rules, else the shared file's resolved path
    friend bool operator==(const WebsiteRule&, const WebsiteRule&) = default;
};

/// The empty policy has no rules and enabled false.
struct WebsitePolicy {
    std::vector<WebsiteRule> rules;
    bool enabled = false;
    friend bool operator==(const WebsitePolicy&, const WebsitePolicy&) = default;
};

/// The answer for a blocked URL.
struct WebsiteBlock {
    std::string url;  // exactly as passed in
    std::string host; // normalised
    std::string rule;
    std::string source;
    std::string
        message; // "Blocked by website policy: '<host>' matched rule '<rule>' from <source>"
    friend bool operator==(const WebsiteBlock&, const WebsiteBlock&) = default;
};

/// A failure to load `config.yaml`. Never reaches the tools: the policy logs it and fails open.
class WebsitePolicyError {
public:
    enum class Kind {
        InvalidYaml,         // "invalid config YAML at <path>: <parser error>"
        Read,                // "failed to read config file <path>: <I/O error>"
        RootNotMapping,      // "config root must be a mapping (at <path>)"
        SecurityNotMapping,  // "security must be a mapping (at <path>)"
        BlocklistNotMapping, // "security.website_blocklist must be a mapping (at <path>)"
        DomainsNotList,      // "security.website_blocklist.domains must be a list (at <path>)"
        SharedFilesNotList,  // "security.website_blocklist.shared_files must be a list (at <path>)"
        EnabledNotBoolean,   // "security.website_blocklist.enabled must be a boolean (at <path>)"
    };

    WebsitePolicyError(Kind kind, std::string path, std::string detail = {})
        : m_kind(kind), m_path(std::move(path)), m_detail(std::move(detail)) {}

    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] std::string display() const;

    friend bool operator==(const WebsitePolicyError&, const WebsitePolicyError&) = default;

private:
    Kind m_kind;
    std::string m_path;
    std::string m_detail; // the parser's or the I/O error's text
};

/// Trimmed, lower-cased, every trailing "." removed (may be empty).
[[nodiscard]] std::string normalize_host(std::string_view text);
/// One rule from a config entry or a file line: its host part, lower case, without a "www."
/// prefix or trailing dots; nullopt for blank, "#" and empty results. A "*." prefix stays.
[[nodiscard]] std::optional<std::string> normalize_website_rule(std::string_view line);
/// "~" and "~/..." against the user's home directory; anything else unchanged.
[[nodiscard]] std::string
expand_home_path(std::string_view text,
                 const qorva_base::Environment& env = qorva_base::process_environment());
/// The rules of a shared blocklist file, in file order; none (and a warning) when unreadable.
[[nodiscard]] std::vector<std::string> read_shared_blocklist(const std::filesystem::path& path);

/// Rules matched against a host: the first matching rule, or nullptr.
[[nodiscard]] const WebsiteRule* match_website_rule(const WebsitePolicy& policy,
                                                    std::string_view host);

/// The policy cache: the last successfully loaded policy and when it was loaded.
class WebsitePolicyCache {
public:
    /// How long a loaded policy is served without reading the file again.
    static constexpr std::chrono::seconds freshness{30};

    explicit WebsitePolicyCache(
        const qorva_base::Clock& clock = qorva_base::system_clock(),
        const qorva_base::Environment& env = qorva_base::process_environment())
        : m_clock(clock), m_env(env) {}

    /// The policy, from the cache while it is fresh; errors are not cached.
    [[nodiscard]] std::expected<WebsitePolicy, WebsitePolicyError> load();
    /// nullopt when the URL may be used; never fails (problems are logged, the URL allowed).
    [[nodiscard]] std::optional<WebsiteBlock> check(std::string_view url);

private:
    const qorva_base::Clock& m_clock;
    const qorva_base::Environment& m_env;
    std::mutex m_mutex;
    std::optional<std::pair<WebsitePolicy, qorva_base::SteadyTime>> m_cached;
};

/// The process-wide cache behind the free functions.
[[nodiscard]] WebsitePolicyCache& website_policy_cache();
[[nodiscard]] std::optional<WebsiteBlock> check_website_policy(std::string_view url);
[[nodiscard]] std::expected<WebsitePolicy, WebsitePolicyError> load_website_policy();

} // namespace qorva_egress
