#pragma once
// The user `config.toml` as one table that `auth` and onboarding read, and the edits they make on
// it in place.
//
//     auto table = qorva_cli::providers::read_config_table(path);    // {} when there is no file
//     auto providers = qorva_cli::providers::providers_table_mut(*table);
//     (**providers)["groq"]["api_key"] = key;
//     auto done = qorva_cli::providers::write_config_table(*table, path);   // atomic, 0600
//
// The table is the parsed document as a JSON value (tables are objects, a date or time is the
// object {"$__toml_private_datetime": text}); writing it back puts every table's keys in byte
// order. The file holds keys: it is replaced through a temporary file and a rename, so a crash
// mid-write leaves the old file or the new one, never a part, and it is readable by its owner
// only.

#include <qorva_base/error.hpp>
#include <qorva_config/toml/edit.hpp>

#include <qorva_json/value.hpp>

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace qorva_cli::providers {

/// The document at `path`; an empty table when the file's metadata cannot be read. Errors:
/// "reading config at {path}" and "parsing config at {path}", each with its cause.
[[nodiscard]] std::expected<qorva_json::Value, qorva_base::Error> read_config_table(const std::filesystem::path& path);

/// The `providers` sub-table, inserted empty when missing; "`providers` in config is not a
/// table" when the key holds another kind of value.
[[nodiscard]] std::expected<qorva_json::Value*, qorva_base::Error> providers_table_mut(qorva_json::Value& table);

/// The table in TOML form; "serializing config TOML" for a value TOML cannot hold (a null, or a
/// root that is not a table).
[[nodiscard]] std::expected<std::string, qorva_base::Error> render_config_table(const qorva_json::Value& table);

/// Creates the file's directory ("creating config dir {dir}"), renders the table and replaces
/// the file with it, mode 0600 ("writing config to {path}").
[[nodiscard]] std::expected<void, qorva_base::Error> write_config_table(const qorva_json::Value& table,
                                                                        const std::filesystem::path& path);

/// Makes `edits` on the file at `path` where they stand, keeping every other line of it byte for
/// byte (comments, order, blank lines); a missing file starts empty. When the file's layout does
/// not allow an edit in place (a table written inline, say), the document is written whole as
/// write_config_table does. Written through a temporary file, mode 0600; errors as the readers
/// and the writer above give them.
[[nodiscard]] std::expected<void, qorva_base::Error> edit_config_file(const std::filesystem::path& path,
                                                                      std::span<const qorva_config::TomlEdit> edits);

/// (name, masked key) of every entry of the table's `providers` table, in key order, each key as
/// `qorva_base::mask_secret` shows it; an entry without a text `api_key` shows "(no api_key
/// set)". Nothing when there is no such table.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> masked_provider_keys(const qorva_json::Value& table);

} // namespace qorva_cli::providers
