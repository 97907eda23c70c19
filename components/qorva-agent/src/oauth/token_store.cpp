/*
 * Keeps OAuth tokens on disk, one JSON file per name in a private directory. Opening a store
 * creates the directory; save() renders the tokens with token_file_text and replaces the file
 * atomically, and load() reads it back through OAuthTokens::record(). The writer and the record
 * name the same five keys separately, so a changed field has to be changed in both.
 */
#include <qorva_agent/oauth/token_store.hpp>

#include <qorva_base/fs.hpp>
#include <qorva_config/paths.hpp>
#include <qorva_json/json.hpp>

#include <nlohmann/json.hpp>

#include <system_error>

namespace qorva_agent::oauth {

namespace {

/// A token file is a few hundred bytes; anything far larger is not one.
constexpr std::size_t max_token_file_bytes = 1u << 20;

// An absent value is written as a bare null and a present one as a quoted, escaped JSON string, so
// an absent scope and an empty one stay distinct.
std::string text_or_null(const std::optional<std::string>& value) {
    return value ? qorva_json::to_compact(nlohmann::json(*value)) : "null";
}

OAuthStoreError io_error(std::error_code code) {
    return {OAuthStoreError::Kind::Io, qorva_base::io_error_display(code)};
}

// Both open() and save() go through here, so the directory gets the same private mode whichever of
// them creates it.
std::expected<void, OAuthStoreError> ensure_private_dir(const std::filesystem::path& dir) {
    if (auto made = qorva_base::ensure_dir(dir, qorva_base::kPrivateDirMode); !made) {
        return std::unexpected(io_error(made.error()));
    }
    return {};
}

} // namespace

// The record is built on the first call and shared afterwards; initialising a function-local
// static is thread-safe.
const qorva_json::Record<OAuthTokens>& OAuthTokens::record() {
    static const auto r = qorva_json::Record<OAuthTokens>("OAuthTokens")
                              .required("access_token", &OAuthTokens::access_token)
                              .optional("refresh_token", &OAuthTokens::refresh_token)
                              .optional("expires_at_unix_secs", &OAuthTokens::expires_at_unix_secs)
                              .defaulted("token_type", &OAuthTokens::token_type)
                              .optional("scope", &OAuthTokens::scope);
    return r;
}

std::string OAuthStoreError::display() const {
    switch (m_kind) {
    case Kind::Io: return "io error: " + m_detail;
    case Kind::Json: return "json error: " + m_detail;
    case Kind::HomeUnresolvable: return "home directory unresolvable";
    }
    return m_detail;
}

// Assembled by hand, which fixes the key order and the two-space layout. Strings still pass
// through to_compact, so a quote or a backslash in a token is escaped. The expiry is a plain
// number, and there is no newline after the closing brace.
std::string token_file_text(const OAuthTokens& tokens) {
    std::string text = "{\n";
    text += "  \"access_token\": " + qorva_json::to_compact(nlohmann::json(tokens.access_token)) + ",\n";
    text += "  \"refresh_token\": " + text_or_null(tokens.refresh_token) + ",\n";
    text += "  \"expires_at_unix_secs\": " +
            (tokens.expires_at_unix_secs ? std::to_string(*tokens.expires_at_unix_secs) : std::string("null")) +
            ",\n";
    text += "  \"token_type\": " + qorva_json::to_compact(nlohmann::json(tokens.token_type)) + ",\n";
    text += "  \"scope\": " + text_or_null(tokens.scope) + "\n";
    text += "}";
    return text;
}

std::expected<OAuthTokens, std::string> read_token_file_text(std::string_view text) {
    auto read = qorva_json::read<OAuthTokens>(text);
    if (!read) return std::unexpected(read.error().display());
    return std::move(*read);
}

// Uses the "oauth" directory below the program directory; when that one cannot be determined, the
// error is HomeUnresolvable and nothing is created.
std::expected<OAuthTokenStore, OAuthStoreError> OAuthTokenStore::open_default(const qorva_base::Environment& env) {
    auto dir = qorva_config::program_dir(env);
    if (!dir) return std::unexpected(OAuthStoreError(OAuthStoreError::Kind::HomeUnresolvable));
    return open(*dir / "oauth");
}

std::expected<OAuthTokenStore, OAuthStoreError> OAuthTokenStore::open(std::filesystem::path dir) {
    if (auto made = ensure_private_dir(dir); !made) return std::unexpected(made.error());
    return OAuthTokenStore(std::move(dir));
}

// Separators and NUL bytes become "_", so a name stays a single file name inside m_dir: "a/b" maps
// to "a_b.json".
std::filesystem::path OAuthTokenStore::token_path(std::string_view name) const {
    std::string file(name);
    for (char& c : file) {
        if (c == '\0' || c == '/' || c == '\\') c = '_';
    }
    return m_dir / (file + ".json");
}

// A missing file is a success with an empty optional, so callers must tell "no tokens yet" from an
// error. Other read failures, including a file over the size cap, are Io errors, and text that
// does not parse is a Json error.
std::expected<std::optional<OAuthTokens>, OAuthStoreError> OAuthTokenStore::load(std::string_view name) const {
    auto text = qorva_base::read_file_capped(token_path(name), max_token_file_bytes);
    if (!text) {
        if (text.error().kind() == qorva_base::FileReadError::Kind::Io &&
            text.error().code() == std::errc::no_such_file_or_directory) {
            return std::optional<OAuthTokens>{};
        }
        return std::unexpected(OAuthStoreError(OAuthStoreError::Kind::Io, text.error().display()));
    }
    auto tokens = read_token_file_text(*text);
    if (!tokens) return std::unexpected(OAuthStoreError(OAuthStoreError::Kind::Json, tokens.error()));
    return std::optional<OAuthTokens>(std::move(*tokens));
}

std::expected<void, OAuthStoreError> OAuthTokenStore::save(std::string_view name, const OAuthTokens& tokens) const {
    // The directory may have been removed since the store was opened.
    if (auto made = ensure_private_dir(m_dir); !made) return std::unexpected(made.error());
    // The atomic write means a reader finds the old tokens or the new ones, not a half-written
    // file.
    if (auto written = qorva_base::write_file_atomic(token_path(name), token_file_text(tokens),
                                                     {.mode = qorva_base::kPrivateFileMode});
        !written) {
        return std::unexpected(io_error(written.error()));
    }
    return {};
}

} // namespace qorva_agent::oauth
