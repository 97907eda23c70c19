/*
 * Converts between the TOML text of a secrets file and a JSON value, edits the "secrets" table in
 * that value, and writes files with owner-only modes. A caller parses the text, reads or changes
 * one name, and serializes the whole value again, so other tables and values are carried along
 * while comments and layout are not. JSON has no date type, so a datetime travels as an object
 * with one special key, and the emitting code has to tell it apart from a real table.
 */
#include "credentials/secrets_document.hpp"

#include <qorva_config/toml/writer.hpp>

#include <qorva_base/fs.hpp>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <vector>

namespace qorva_config::detail {

namespace {

constexpr std::string_view datetime_key = "$__toml_private_datetime";

// All three conditions matter: a table that merely contains this key next to others is still
// treated as a table.
bool is_datetime(const qorva_json::Value& value) {
    return value.is_object() && value.size() == 1 && value.contains(std::string(datetime_key)) &&
           value.at(std::string(datetime_key)).is_string();
}

bool is_table(const qorva_json::Value& value) { return value.is_object() && !is_datetime(value); }

// An empty array is not one, since it has no element to open a header for; it is written inline
// instead. One element that is not a table also sends the whole array inline.
bool is_array_of_tables(const qorva_json::Value& value) {
    if (!value.is_array() || value.empty()) return false;
    for (const auto& item : value)
        if (!is_table(item)) return false;
    return true;
}

// Renders a value for the right side of a key. The datetime test comes first because a datetime is
// also an object; its text goes out unquoted, as quotes would turn it into a string.
std::string inline_value(const qorva_json::Value& value) {
    if (is_datetime(value)) return value.at(std::string(datetime_key)).get<std::string>();
    if (value.is_string()) return toml_string(value.get_ref<const std::string&>());
    if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
    // nlohmann counts unsigned numbers as integers too, so this test has to precede the next one.
    // Otherwise 18446744073709551615 would be read as signed and come out as -1.
    if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
    if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
    if (value.is_number_float()) return toml_float(value.get<double>());
    if (value.is_array()) {
        std::vector<std::string> items;
        for (const auto& item : value) items.push_back(inline_value(item));
        return toml_array(items);
    }
    // Tables land here when they sit inside an inline array, giving text such as { a = 1, b = true
    // }.
    if (value.is_object()) {
        if (value.empty()) return "{}";
        std::string out = "{ ";
        bool first = true;
        for (const auto& [key, item] : value.items()) {
            if (!first) out += ", ";
            first = false;
            out += toml_key(key);
            out += " = ";
            out += inline_value(item);
        }
        out += " }";
        return out;
    }
    return "\"\""; // null never comes out of a TOML document
}

// Two passes, because in TOML a key line belongs to the last header above it. A plain value
// written after [secrets] would be read back as part of that table, so plain values go first and
// subtables follow.
void emit_table(TomlWriter& writer, TomlWriter::TableId table, const qorva_json::Value& object) {
    for (const auto& [key, value] : object.items()) {
        if (is_table(value) || is_array_of_tables(value)) continue;
        writer.write_raw(table, key, inline_value(value));
    }
    for (const auto& [key, value] : object.items()) {
        if (is_table(value)) {
            emit_table(writer, writer.open_table(table, key), value);
        } else if (is_array_of_tables(value)) {
            for (const auto& element : value) emit_table(writer, writer.open_array_element(table, key), element);
        }
    }
}

} // namespace

std::expected<qorva_json::Value, CredentialsError> parse_secrets_document(std::string_view text) {
    auto document = TomlDocument::parse(text);
    if (!document) return std::unexpected(CredentialsError::toml_parse(document.error()));
    return document->to_value();
}

// A value that is not an object renders as an empty document.
std::string serialize_secrets_document(const qorva_json::Value& document) {
    TomlWriter writer;
    if (document.is_object()) emit_table(writer, TomlWriter::root, document);
    return writer.render();
}

// Gives nullopt for a missing table, a missing name and a value that is not a string alike, so
// callers cannot tell these cases apart.
std::optional<std::string> secret_of(const qorva_json::Value& document, std::string_view name) {
    if (!document.is_object()) return std::nullopt;
    auto secrets = document.find("secrets");
    if (secrets == document.end() || !secrets->is_object()) return std::nullopt;
    auto value = secrets->find(std::string(name));
    if (value == secrets->end() || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

void put_secret(qorva_json::Value& document, std::string_view name, std::string_view value) {
    if (!document.is_object()) document = qorva_json::Value::object();
    // Indexing creates a null entry when the key is missing. The next line turns that, or any
    // other value that is not a table, into an empty table.
    auto& secrets = document["secrets"];
    if (!is_table(secrets)) secrets = qorva_json::Value::object();
    secrets[std::string(name)] = std::string(value);
}

// The "secrets" table stays even when its last entry goes, and an absent name changes nothing.
void erase_secret(qorva_json::Value& document, std::string_view name) {
    if (!document.is_object()) return;
    auto secrets = document.find("secrets");
    if (secrets != document.end() && is_table(*secrets)) secrets->erase(std::string(name));
}

std::expected<void, std::error_code> ensure_private_dir(const std::filesystem::path& directory) {
    // A bare file name has an empty parent path, meaning the current directory, so there is
    // nothing to create.
    if (directory.empty()) return {};
    return qorva_base::ensure_dir(directory, qorva_base::kPrivateDirMode);
}

unsigned private_mode_for(const std::filesystem::path&) {
    // Whatever mode an older file had, its replacement holds keys and is the owner's alone.
    return qorva_base::kPrivateFileMode;
}

std::expected<void, std::error_code> replace_private_file(const std::filesystem::path& path,
                                                          std::string_view bytes) {
    return qorva_base::write_file_atomic(path, bytes, {.mode = private_mode_for(path)});
}

} // namespace qorva_config::detail
