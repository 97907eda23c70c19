// The array form of TOML records, TOML enumerations and the small field codecs.

#include <qorva_config/toml/codecs.hpp>

namespace qorva_config {

namespace {

using qorva_json::Kind;
using qorva_json::Presence;
using qorva_json::ReadError;
using qorva_json::Source;
using qorva_json::Status;

/// The elements of an array are the fields in declaration order. When they run out, the first
/// field still to come that has no default (a required or an optional one) fails with its
/// position; surplus elements are dropped unread, as TOML readers drop them.
Status read_positional(Source& source, const qorva_json::detail::RecordCore& core, void* record) {
    if (auto s = source.begin_array(); !s) return s;
    const std::size_t n = core.fields.size();
    for (std::size_t i = 0; i < n; ++i) {
        auto more = source.next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) {
            // With fields a, b (defaulted) and c (required), the input [1] runs out at i = 1; the
            // scan passes over b and the error carries position 2, the index of c.
            for (std::size_t j = i; j < n; ++j) {
                if (core.fields[j].presence != Presence::Defaulted) {
                    return std::unexpected(
                        qorva_json::invalid_length(source, j, core.length_text(qorva_json::detail::RecordRole::Struct)));
                }
            }
            // The fields from i on are left untouched, so they keep whatever the record held on
            // entry.
            return {};
        }
        if (auto s = core.fields[i].slot->read(source, record); !s) return s;
    }
    // Needed even when no element is surplus: the loop above stops after the n-th value without
    // asking for more, so it is this one that meets the end of the array.
    for (;;) {
        auto more = source.next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return {};
        if (auto s = source.skip(); !s) return s;
    }
}

} // namespace

Status read_toml_record(Source& source, const qorva_json::detail::RecordCore& core, void* record) {
    // The positional form is taken only for a TOML source that stands at an array. TOML of another
    // kind, and every other source, goes to the generic record reader at the end.
    if (dynamic_cast<TomlSource*>(&source) != nullptr) {
        auto kind = source.peek();
        if (!kind) return qorva_json::located(source, std::move(kind.error()));
        if (*kind == Kind::Array) {
            if (auto s = read_positional(source, core, record); !s) {
                return qorva_json::located(source, std::move(s.error()));
            }
            return {};
        }
    }
    return core.read(source, record, qorva_json::detail::RecordRole::Struct);
}

// Linear and case-sensitive; the index is that of the first match. The error made here knows no
// position, so read_toml_enum drops it and builds its own from the source.
qorva_json::Result<std::size_t> find_spelling(std::string_view name, std::span<const std::string> names) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return i;
    }
    std::string message = "unknown variant `";
    message += name;
    message += "`, expected ";
    message += qorva_json::expected_names(names);
    return std::unexpected(ReadError(ReadError::Kind::Data, std::move(message)));
}

// Turns a variant's name into its index in `names`. A TOML source hands the name over through
// begin_variant, which also tells whether it came from a table; other sources give a plain string.
qorva_json::Result<std::size_t> read_toml_enum(Source& source, std::span<const std::string> names) {
    auto* toml = dynamic_cast<TomlSource*>(&source);
    if (toml == nullptr) {
        auto text = source.read_string();
        if (!text) return std::unexpected(std::move(text.error()));
        auto index = find_spelling(*text, names);
        if (!index) return std::unexpected(qorva_json::unknown_variant(source, *text, names));
        return index;
    }
    auto variant = toml->begin_variant();
    if (!variant) return std::unexpected(std::move(variant.error()));
    auto index = find_spelling(variant->name, names);
    if (!index) {
        ReadError error = qorva_json::unknown_variant(source, variant->name, names);
        // A name found in a table is a key, so the error is made to point at that key.
        if (variant->in_table) toml->position_at_variant_key(error);
        return std::unexpected(std::move(error));
    }
    // The table form must still be finished once its name is accepted, and a failure there
    // replaces the index already found.
    if (variant->in_table) {
        if (auto s = toml->end_unit_variant(); !s) return std::unexpected(std::move(s.error()));
    }
    return index;
}

Status PathCodec::read(Source& source, std::filesystem::path& out) const {
    auto text = qorva_json::expect_string(source, "path string");
    if (!text) return std::unexpected(std::move(text.error()));
    // The path is built from a std::string, so the bytes are taken in the platform's narrow
    // encoding; write() goes back through string(), which uses the same one.
    out = std::filesystem::path(std::string(*text));
    return {};
}

void PathCodec::write(qorva_json::Writer& writer, const std::filesystem::path& value) const {
    writer.write_string(value.string());
}

} // namespace qorva_config
