#pragma once
// The secrets document shared by the plain and the encrypted credentials stores, and the
// owner-only file helpers used by every writer of files that hold secrets or conversations.

#include <qorva_config/credentials/store.hpp>

#include <qorva_json/value.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace qorva_config::detail {

/// The document of `text`; the empty text is the empty document.
[[nodiscard]] std::expected<qorva_json::Value, CredentialsError> parse_secrets_document(std::string_view text);
/// The TOML text: keys in byte order, plain values before sub-tables; "" for an empty document.
[[nodiscard]] std::string serialize_secrets_document(const qorva_json::Value& document);

[[nodiscard]] std::optional<std::string> secret_of(const qorva_json::Value& document, std::string_view name);
void put_secret(qorva_json::Value& document, std::string_view name, std::string_view value);
void erase_secret(qorva_json::Value& document, std::string_view name);

/// Creates `directory` and its missing parents, new ones with mode 0700; nothing for "".
[[nodiscard]] std::expected<void, std::error_code> ensure_private_dir(const std::filesystem::path& directory);
/// The mode a replacement of `path` gets: 0600, whatever the old file's mode was.
[[nodiscard]] unsigned private_mode_for(const std::filesystem::path& path);
/// write_file_atomic with private_mode_for(path).
[[nodiscard]] std::expected<void, std::error_code> replace_private_file(const std::filesystem::path& path,
                                                                        std::string_view bytes);

} // namespace qorva_config::detail
