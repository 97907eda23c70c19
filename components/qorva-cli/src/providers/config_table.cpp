/*
 * Loads the TOML config into a JSON-like value tree, changes it and writes it back. Callers can
 * read the tree, alter it through the pointer to its `providers` table and write it whole, or hand
 * over a list of edits to be applied to the file's text. The edit route falls back to the whole
 * rewrite when the text cannot take the change; that rewrite carries only keys and values, so
 * comments in the file do not survive it. Both routes treat a file that is not there as an empty
 * config and wrap failures with what was being done.
 */
#include <qorva_cli/providers/config_table.hpp>

#include <qorva_base/fs.hpp>
#include <qorva_base/secrets.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_config/toml/source.hpp>
#include <qorva_config/toml/writer.hpp>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <sys/stat.h>

namespace qorva_cli::providers {

namespace {

using qorva_json::Value;
// JSON has no date-time type, so a TOML date-time travels through the tree as an object with this
// single key and its text as the value. It must stay equal to the key the TOML reader puts there.
constexpr std::string_view kDateTimeKey = "$__toml_private_datetime";
constexpr std::size_t kMaxConfigBytes = 16 * 1024 * 1024;

bool is_datetime(const Value& value) {
    return value.is_object() && value.size() == 1 && value.contains(kDateTimeKey) && value.at(kDateTimeKey).is_string();
}

// Tells real tables from wrapped date-times, which are objects too and would otherwise be written
// under a table header of their own.
bool is_table(const Value& value) { return value.is_object() && !is_datetime(value); }

// An empty array answers false, because with no elements there would be no header to write and the
// key would vanish; it is written as an inline empty array instead. One element that is not a
// table also makes the whole array inline.
bool is_table_array(const Value& value) {
    if (!value.is_array() || value.empty()) return false;
    for (const auto& item : value)
        if (!is_table(item)) return false;
    return true;
}

std::expected<std::string, qorva_base::Error> inline_value(const Value& value) {
    // Returned without quotes: quoted, it would be read back as a string.
    if (is_datetime(value)) return value.at(kDateTimeKey).get<std::string>();
    auto text = qorva_config::toml_inline_value(value);
    if (!text) return std::unexpected(qorva_base::Error("serializing config TOML"));
    return std::move(*text);
}

// Walks the tree depth first and stops at the first value that cannot be written. For
// {"providers": {"x": {"api_key": "k"}}} it opens `providers`, opens `x` inside it, then writes
// the key there. Each write names its table by id, so a plain value that follows a subtable still
// goes to its own parent.
std::expected<void, qorva_base::Error> write_table(qorva_config::TomlWriter& doc, qorva_config::TomlWriter::TableId id,
                                                   const Value& table) {
    for (const auto& [key, value] : table.items()) {
        if (is_table(value)) {
            if (auto done = write_table(doc, doc.open_table(id, key), value); !done) return done;
        } else if (is_table_array(value)) {
            for (const auto& element : value)
                if (auto done = write_table(doc, doc.open_array_element(id, key), element); !done) return done;
        } else if (value.is_array()) {
            // Elements are rendered one by one so that date-times among them also get their bare
            // form.
            std::vector<std::string> items;
            for (const auto& element : value) {
                auto text = inline_value(element);
                if (!text) return std::unexpected(text.error());
                items.push_back(std::move(*text));
            }
            doc.write_raw(id, key, qorva_config::toml_array(items));
        } else {
            auto text = inline_value(value);
            if (!text) return std::unexpected(text.error());
            doc.write_raw(id, key, *text);
        }
    }
    return {};
}

} // namespace

std::expected<Value, qorva_base::Error> read_config_table(const std::filesystem::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return Value::object();
    const std::string shown = path.string();
    auto text = qorva_base::read_file_capped(path, kMaxConfigBytes);
    if (!text)
        return std::unexpected(qorva_base::Error(fmt::format("reading config at {}", shown), qorva_base::Error(text.error().display())));
    auto doc = qorva_config::TomlDocument::parse(*text);
    if (!doc)
        return std::unexpected(qorva_base::Error(fmt::format("parsing config at {}", shown), qorva_base::Error(doc.error().display())));
    return doc->to_value();
}

// Adds an empty `providers` table when there is none, but refuses an existing entry of another
// type rather than overwrite it. The pointer leads into `table` itself: changes show up there, and
// it must not be used after `table` is destroyed or its own entries are added or removed.
std::expected<Value*, qorva_base::Error> providers_table_mut(Value& table) {
    if (!table.is_object()) return std::unexpected(qorva_base::Error("`providers` in config is not a table"));
    auto it = table.find("providers");
    if (it == table.end()) it = table.emplace("providers", Value::object()).first;
    if (!is_table(*it)) return std::unexpected(qorva_base::Error("`providers` in config is not a table"));
    return &*it;
}

std::expected<std::string, qorva_base::Error> render_config_table(const Value& table) {
    if (!is_table(table)) return std::unexpected(qorva_base::Error("serializing config TOML"));
    qorva_config::TomlWriter doc;
    if (auto done = write_table(doc, qorva_config::TomlWriter::root, table); !done) return std::unexpected(done.error());
    return doc.render();
}

std::expected<void, qorva_base::Error> write_config_table(const Value& table, const std::filesystem::path& path) {
    // A bare file name has no parent, and there is then no directory to create.
    if (path.has_parent_path()) {
        if (auto made = qorva_base::ensure_dir(path.parent_path()); !made)
            return std::unexpected(qorva_base::Error(fmt::format("creating config dir {}", path.parent_path().string()),
                                                     qorva_base::Error(qorva_base::io_error_display(made.error()))));
    }
    // Rendered before the file is touched, so a value that cannot be written leaves the old config
    // as it was.
    auto text = render_config_table(table);
    if (!text) return std::unexpected(text.error());
    // The private mode matters because provider entries can hold an api_key.
    if (auto written = qorva_base::write_file_atomic(path, *text, {.mode = qorva_base::kPrivateFileMode}); !written)
        return std::unexpected(qorva_base::Error(fmt::format("writing config to {}", path.string()),
                                                 qorva_base::Error(qorva_base::io_error_display(written.error()))));
    return {};
}

std::expected<void, qorva_base::Error> edit_config_file(const std::filesystem::path& path,
                                                       std::span<const qorva_config::TomlEdit> edits) {
    const std::string shown = path.string();
    std::string text;
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) {
        auto read = qorva_base::read_file_capped(path, kMaxConfigBytes);
        if (!read)
            return std::unexpected(qorva_base::Error(fmt::format("reading config at {}", shown), qorva_base::Error(read.error().display())));
        text = std::move(*read);
    }
    // Parsed before any edit, so a broken file is reported and left alone. The parsed form is
    // otherwise needed only by the fallback.
    auto doc = qorva_config::TomlDocument::parse(text);
    if (!doc)
        return std::unexpected(qorva_base::Error(fmt::format("parsing config at {}", shown), qorva_base::Error(doc.error().display())));
    auto edited = qorva_config::edit_toml_text(text, edits);
    if (!edited) {
        // The layout cannot take the edit where it stands: the same edits on the document's value,
        // written whole.
        Value table = doc->to_value();
        // Edits apply in order, each starting from the root, so later ones see the results of
        // earlier ones. They change a local tree, and an error midway writes nothing.
        for (const auto& edit : edits) {
            Value* node = &table;
            // Set walks the whole path and then assigns a key in the last table; a removal stops
            // one short, so that the last name can be erased from its parent. For the path
            // providers, x that is two steps against one.
            const std::size_t walk = edit.kind == qorva_config::TomlEdit::Kind::Set || edit.table.empty()
                                         ? edit.table.size()
                                         : edit.table.size() - 1;
            for (std::size_t i = 0; i < walk && node != nullptr; ++i) {
                if (!is_table(*node)) return std::unexpected(qorva_base::Error(fmt::format("`{}` in config is not a table", edit.table[i])));
                node = &(*node)[edit.table[i]];
            }
            // operator[] above inserts null for a name that was missing; it becomes an empty table
            // here so that a key can be set in it.
            if (!node->is_object()) *node = Value::object();
            if (edit.kind == qorva_config::TomlEdit::Kind::Set) (*node)[edit.key] = edit.value;
            else if (!edit.table.empty()) node->erase(edit.table.back());
        }
        return write_config_table(table, path);
    }
    if (path.has_parent_path()) {
        if (auto made = qorva_base::ensure_dir(path.parent_path()); !made)
            return std::unexpected(qorva_base::Error(fmt::format("creating config dir {}", path.parent_path().string()),
                                                     qorva_base::Error(qorva_base::io_error_display(made.error()))));
    }
    if (auto written = qorva_base::write_file_atomic(path, *edited, {.mode = qorva_base::kPrivateFileMode}); !written)
        return std::unexpected(qorva_base::Error(fmt::format("writing config to {}", shown),
                                                 qorva_base::Error(qorva_base::io_error_display(written.error()))));
    return {};
}

// Gives one pair per provider. A missing or unusable `providers` yields an empty list, not an
// error, and the tree is not changed.
std::vector<std::pair<std::string, std::string>> masked_provider_keys(const Value& table) {
    std::vector<std::pair<std::string, std::string>> out;
    if (!table.is_object()) return out;
    const auto it = table.find("providers");
    if (it == table.end() || !is_table(*it)) return out;
    for (const auto& [name, entry] : it->items()) {
        // The order of the tests matters: at() throws on a missing key, so contains() has to come
        // first. An entry that is not a table, or whose key is not a string, is still listed, with
        // the fixed text.
        const bool has_key = is_table(entry) && entry.contains("api_key") && entry.at("api_key").is_string();
        out.emplace_back(name, has_key ? qorva_base::mask_secret(entry.at("api_key").get<std::string>()) : std::string("(no api_key set)"));
    }
    return out;
}

} // namespace qorva_cli::providers
