#pragma once
// Per-user OAuth token files: one JSON file per provider under `~/.quorvel/oauth`.
//
//     auto store = qorva_agent::oauth::OAuthTokenStore::open_default();
//     if (store) (void)store->save("google_meet", tokens);    // 0600, directory 0700
//     auto loaded = store->load("google_meet");               // optional tokens, or an error
//
// The tokens are long-lived credentials: the directory is created 0700 and each file 0600,
// through a temporary file in the same directory that is flushed and renamed over the old one,
// so a reader never sees half a file and a failed save leaves the old file intact.

#include <qorva_agent/oauth/flow.hpp>
#include <qorva_base/env.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qorva_agent::oauth {

class OAuthStoreError {
public:
    enum class Kind { Io, Json, HomeUnresolvable };

    OAuthStoreError(Kind kind, std::string detail = {}) : m_kind(kind), m_detail(std::move(detail)) {}
    [[nodiscard]] Kind kind() const { return m_kind; }
    /// "io error: …", "json error: …" or "home directory unresolvable".
    [[nodiscard]] std::string display() const;
    friend bool operator==(const OAuthStoreError&, const OAuthStoreError&) = default;

private:
    Kind m_kind;
    std::string m_detail;
};

/// The token file's text: the five keys in order, two-space indent, null for absent values, no
/// final line feed.
[[nodiscard]] std::string token_file_text(const OAuthTokens& tokens);
/// Reads a token file's text (object in any key order, or an array of the five values).
[[nodiscard]] std::expected<OAuthTokens, std::string> read_token_file_text(std::string_view text);

class OAuthTokenStore {
public:
    /// `<home>/.quorvel/oauth`, created when missing.
    [[nodiscard]] static std::expected<OAuthTokenStore, OAuthStoreError>
    open_default(const qorva_base::Environment& env = qorva_base::process_environment());
    /// `dir`, created with its parents when missing.
    [[nodiscard]] static std::expected<OAuthTokenStore, OAuthStoreError> open(std::filesystem::path dir);

    [[nodiscard]] const std::filesystem::path& dir() const { return m_dir; }
    /// `<dir>/<name>.json`, with NUL, "/" and "\" of the name replaced by "_".
    [[nodiscard]] std::filesystem::path token_path(std::string_view name) const;
    /// None when the file does not exist.
    [[nodiscard]] std::expected<std::optional<OAuthTokens>, OAuthStoreError> load(std::string_view name) const;
    [[nodiscard]] std::expected<void, OAuthStoreError> save(std::string_view name,
                                                            const OAuthTokens& tokens) const;

private:
    explicit OAuthTokenStore(std::filesystem::path dir) : m_dir(std::move(dir)) {}
    std::filesystem::path m_dir;
};

} // namespace qorva_agent::oauth
