// The record framework's type-erased cores and the shared error texts.

#include <qorva_json/record.hpp>
#include <qorva_base/log.hpp>

#include "number_format.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace qorva_json {

namespace {

std::string integer_text(std::uint64_t v) { return std::to_string(v); }

// Ends the process, because add() and omit_last() return void and have no other way to report a
// bad declaration to their caller.
[[noreturn]] void declaration_fault(const char* what) {
    qorva_base::write_standard_error(std::string("qorva_json: bad record declaration: ") + what +
                                     "\n");
    std::abort();
}

// Describes the upcoming value for an error text. Null, booleans, numbers and strings are consumed
// to show what was found, while an array or object is left unread. If the scalar itself fails to
// read, that error is returned in place of a description.
Result<std::string> describe_next(Source& source) {
    auto kind = source.peek();
    if (!kind) return std::unexpected(std::move(kind.error()));
    switch (*kind) {
    case Kind::Null: {
        if (auto s = source.read_null(); !s) return std::unexpected(std::move(s.error()));
        return std::string("null");
    }
    case Kind::Bool: {
        auto b = source.read_bool();
        if (!b) return std::unexpected(std::move(b.error()));
        return std::string(*b ? "boolean `true`" : "boolean `false`");
    }
    case Kind::Number: {
        auto n = source.read_number();
        if (!n) return std::unexpected(std::move(n.error()));
        return describe_number(*n);
    }
    case Kind::String: {
        auto s = source.read_string();
        if (!s) return std::unexpected(std::move(s.error()));
        return describe_string(*s);
    }
    case Kind::Array: return std::string("sequence");
    case Kind::Object: return std::string("map");
    }
    return std::string("value");
}

// Matching on the text cannot confuse a string value with a container: the JSON string "map" is
// described as `string "map"`, quotes and prefix included.
bool is_container(const std::string& found) { return found == "sequence" || found == "map"; }

} // namespace

// Error texts ------------------------------------------------------------------------------------

ReadError invalid_type(Source& source, std::string_view expected) {
    // The offending value must still be unread here, since describe_next() peeks at it and may
    // consume it. When reading it fails, the caller gets that failure and not the type mismatch.
    auto found = describe_next(source);
    if (!found) return std::move(found.error());
    std::string message = "invalid type: ";
    message += *found;
    message += ", expected ";
    message += expected;
    // A container is not consumed for its description: point at its opening bracket.
    if (is_container(*found)) return source.peek_error(ReadError::Kind::Data, std::move(message));
    return source.data_error(std::move(message));
}

// Reads nothing from the source, so the caller has to consume and describe the bad value
// beforehand.
ReadError invalid_value(const Source& source, std::string_view found, std::string_view expected) {
    std::string message = "invalid value: ";
    message += found;
    message += ", expected ";
    message += expected;
    return source.data_error(std::move(message));
}

ReadError invalid_length(const Source& source, std::size_t length, std::string_view expected) {
    std::string message = "invalid length ";
    message += std::to_string(length);
    message += ", expected ";
    message += expected;
    return source.data_error(std::move(message));
}

ReadError missing_field(const Source& source, std::string_view key) {
    std::string message = "missing field `";
    message += key;
    message += '`';
    return source.data_error(std::move(message));
}

ReadError duplicate_field(const Source& source, std::string_view key) {
    std::string message = "duplicate field `";
    message += key;
    message += '`';
    return source.data_error(std::move(message));
}

// One name gives `a` in backticks, two are joined with "or", three or more become a list after
// "one of". An empty span would leave "one of " with nothing behind it, so unknown_variant() and
// read_members() handle that case themselves.
std::string expected_names(std::span<const std::string> names) {
    std::string out;
    if (names.size() == 1) {
        out += '`';
        out += names[0];
        out += '`';
    } else if (names.size() == 2) {
        out += '`';
        out += names[0];
        out += "` or `";
        out += names[1];
        out += '`';
    } else {
        out += "one of ";
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i > 0) out += ", ";
            out += '`';
            out += names[i];
            out += '`';
        }
    }
    return out;
}

ReadError unknown_variant(const Source& source, std::string_view name, std::span<const std::string> names) {
    std::string message = "unknown variant `";
    message += name;
    message += '`';
    if (names.empty()) {
        message += ", there are no variants";
    } else {
        message += ", expected ";
        message += expected_names(names);
    }
    return source.data_error(std::move(message));
}

std::string describe_number(const Number& number) {
    std::string out;
    switch (number.type) {
    case Number::Type::Unsigned:
        out = "integer `" + integer_text(number.u) + "`";
        break;
    case Number::Type::Signed:
        out = "integer `" + std::to_string(number.i) + "`";
        break;
    case Number::Type::Float:
        out = "floating point `";
        // The plain layout is used because it also has a form for infinities and NaN, while
        // append_float_json() takes finite values only.
        detail::append_float_plain(out, number.f);
        out += '`';
        break;
    }
    return out;
}

std::string describe_string(std::string_view text) {
    // The debug form of a text: quoted, with backslash escapes for quotes, backslashes and
    // control characters.
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "string \"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
        // `continue` applies to the loop, not the switch, so a character escaped here skips the
        // control-character handling and the plain copy below.
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '\0': out += "\\0"; continue;
        default: break;
        }
        unsigned code = 0;
        bool control = false;
        if (c < 0x20 || c == 0x7F) {
            code = c;
            control = true;
        } else if (c == 0xC2 && i + 1 < text.size()) {
            auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) { // C1 controls
                code = next;
                control = true;
                ++i;
            }
        }
        if (control) {
            out += "\\u{";
            if (code >= 0x10) out += hex[code >> 4];
            out += hex[code & 0xF];
            out += '}';
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

std::string count_elements(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " element" : " elements");
}

// Call this right after next_element() has reported an element beyond the `taken` ones, with that
// element still unread. A text source gets a syntax error at once; the others have their remaining
// elements counted for the message.
ReadError surplus_elements(Source& source, std::size_t taken) {
    if (source.reads_text()) {
        return source.peek_error(ReadError::Kind::Syntax, "trailing characters");
    }
    // Count the rest; a parsed value names its whole length.
    std::size_t total = taken;
    // Skipping comes before asking for more because the first surplus element is already
    // announced. With `taken` 2 and three elements left, the total goes 3, 4, 5 and the error
    // reports length 5.
    for (;;) {
        if (auto s = source.skip(); !s) return std::move(s.error());
        ++total;
        auto more = source.next_element();
        if (!more) return std::move(more.error());
        if (!*more) break;
    }
    // Only the wording depends on the source type: a ValueSource gets a fixed phrase, any other
    // source the expected count, such as "2 elements in sequence".
    if (dynamic_cast<ValueSource*>(&source) != nullptr) {
        return invalid_length(source, total, "fewer elements in array");
    }
    return invalid_length(source, total, count_elements(taken) + " in sequence");
}

// Scalar readers ---------------------------------------------------------------------------------

Result<std::string_view> expect_string(Source& source, std::string_view expected) {
    // With the plain expectation the source's own read_string() reports a mismatch. Any other
    // wording needs the peek, so that invalid_type() can put `expected` into the message while the
    // value is still unread.
    if (expected == "a string") return source.read_string();
    auto kind = source.peek();
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind != Kind::String) return std::unexpected(invalid_type(source, expected));
    return source.read_string();
}

// Accepts only numbers the source typed as Unsigned and not above `max`. With max 255 and name
// "u8", 300 fails with "invalid value: integer `300`, expected u8". Signed numbers count as bad
// values, floats as a bad type.
Result<std::uint64_t> read_unsigned(Source& source, std::uint64_t max, std::string_view name) {
    auto kind = source.peek();
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind != Kind::Number) return std::unexpected(invalid_type(source, name));
    auto n = source.read_number();
    if (!n) return std::unexpected(std::move(n.error()));
    switch (n->type) {
    case Number::Type::Unsigned:
        if (n->u > max) return std::unexpected(invalid_value(source, describe_number(*n), name));
        return n->u;
    case Number::Type::Signed:
        return std::unexpected(invalid_value(source, describe_number(*n), name));
    case Number::Type::Float: break;
    }
    // The number is already consumed, so invalid_type() would describe whatever follows it; the
    // same text is put together here from the number in hand.
    return std::unexpected(source.data_error("invalid type: " + describe_number(*n) + ", expected " + std::string(name)));
}

// A number may arrive in either integer type, and each is checked against the bounds in its own
// way. `min` is tested only for the Signed type, so it is expected to be zero or below.
Result<std::int64_t> read_signed(Source& source, std::int64_t min, std::int64_t max, std::string_view name) {
    auto kind = source.peek();
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind != Kind::Number) return std::unexpected(invalid_type(source, name));
    auto n = source.read_number();
    if (!n) return std::unexpected(std::move(n.error()));
    switch (n->type) {
    case Number::Type::Unsigned:
        // Comparing as unsigned before the cast catches values beyond the int64 range, which would
        // otherwise turn negative. `max` must not be negative, or its own cast would become a huge
        // limit. With max 127, 200 is refused here.
        if (n->u > static_cast<std::uint64_t>(max)) {
            return std::unexpected(invalid_value(source, describe_number(*n), name));
        }
        return static_cast<std::int64_t>(n->u);
    case Number::Type::Signed:
        if (n->i < min || n->i > max) return std::unexpected(invalid_value(source, describe_number(*n), name));
        return n->i;
    case Number::Type::Float: break;
    }
    return std::unexpected(source.data_error("invalid type: " + describe_number(*n) + ", expected " + std::string(name)));
}

// Integers are accepted as well as floats, so `3` reads as 3.0. Those needing more than 53 bits
// may be rounded by the conversion.
Result<double> read_double(Source& source, std::string_view name) {
    auto kind = source.peek();
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind != Kind::Number) return std::unexpected(invalid_type(source, name));
    auto n = source.read_number();
    if (!n) return std::unexpected(std::move(n.error()));
    switch (n->type) {
    case Number::Type::Unsigned: return static_cast<double>(n->u);
    case Number::Type::Signed: return static_cast<double>(n->i);
    case Number::Type::Float: return n->f;
    }
    return 0.0;
}

// Opens the object and stores its members in source order, repeated keys included, so the size of
// `out` counts duplicates too. After a failure `out` holds what was gathered so far, possibly with
// an unfilled last entry.
Status keep_members(Source& source, Members& out) {
    if (auto s = source.begin_object(); !s) return s;
    for (;;) {
        auto key = source.next_key();
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) return {};
        // The entry is added first and its value then kept in place, so the key is copied before
        // the source moves on to the value.
        out.emplace_back(std::string(**key), Buffered());
        if (auto s = source.keep(out.back().second); !s) return s;
    }
}

// Copies the characters, so `out` does not depend on the view handed out by the source. On failure
// `out` keeps its former content, as in the codecs below.
Status Codec<std::string>::read(Source& source, std::string& out) {
    auto text = source.read_string();
    if (!text) return std::unexpected(std::move(text.error()));
    out.assign(text->data(), text->size());
    return {};
}

Status Codec<bool>::read(Source& source, bool& out) {
    auto b = source.read_bool();
    if (!b) return std::unexpected(std::move(b.error()));
    out = *b;
    return {};
}

Status Codec<double>::read(Source& source, double& out) {
    auto d = read_double(source, "f64");
    if (!d) return std::unexpected(std::move(d.error()));
    out = *d;
    return {};
}

Status Codec<float>::read(Source& source, float& out) {
    auto d = read_double(source, "f32");
    if (!d) return std::unexpected(std::move(d.error()));
    out = static_cast<float>(*d);
    return {};
}

namespace detail {

// Records ----------------------------------------------------------------------------------------

RecordCore::RecordCore(std::string record_name) : name(std::move(record_name)) {}

// Declaration order has meaning: it is the position of a field in the array form, the order of
// writing, and the order in which missing fields are looked for.
void RecordCore::add(Field field) {
    // read_members() marks fields in a bitset of max_fields bits, so every field index must stay
    // below that number.
    if (fields.size() >= max_fields) declaration_fault("more than 128 fields");
    for (const auto& f : fields) {
        if (f.key == field.key) declaration_fault("a key declared twice");
    }
    // `keys` mirrors `fields` index by index for the error texts. The key is copied first because
    // the next step moves the field, key included, away.
    keys.push_back(field.key);
    fields.push_back(std::move(field));
}

// Applies to the field added last, so it has to be called before the next add(). The checks make
// sure the slot can answer the question write_members() will ask it, since nothing is checked
// again there.
void RecordCore::omit_last(Omit omit) {
    if (fields.empty()) declaration_fault("an omission rule before any field");
    Field& f = fields.back();
    if (omit == Omit::WhenEmpty && !f.slot->has_empty()) declaration_fault("omit_when_empty() on a field without empty()");
    if (omit == Omit::WhenFalse && !f.slot->is_bool()) declaration_fault("omit_when_false() on a field that is not a bool");
    f.omit = omit;
}

// For a record named Point with two elements this gives "struct Point with 2 elements", or "struct
// variant Point with 2 elements" in the variant role.
std::string RecordCore::length_text(RecordRole role) const {
    std::string out = role == RecordRole::Struct ? "struct " : "struct variant ";
    out += name;
    out += " with ";
    out += count_elements(array_size());
    return out;
}

// Takes a record as an object keyed by name or as an array in declaration order, and passes each
// failure through located() with the source. Optional fields that do not occur are not touched, so
// they keep what the record held before. A failure part way leaves the fields read up to then
// changed.
Status RecordCore::read(Source& source, void* record, RecordRole role) const {
    auto kind = source.peek();
    if (!kind) return located(source, std::move(kind.error()));
    Status status;
    if (*kind == Kind::Object) {
        status = source.begin_object();
        // The empty reserved key means that there is no tag to guard against in a plain record.
        if (status) status = read_members(source, record, {});
    } else if (*kind == Kind::Array) {
        status = source.begin_array();
        if (status) {
            status = strict_min_elements ? read_strict_elements(source, record, *strict_min_elements)
                                         : read_elements(source, record, role);
        }
    } else {
        return located(source, invalid_type(source, role == RecordRole::Struct ? "struct " + name : "struct variant"));
    }
    if (!status) return located(source, std::move(status.error()));
    return {};
}

// Expects the object to be open already and runs until next_key() reports the end, so
// TaggedCore::read() can call it after taking the tag itself. Keys are matched by a linear search;
// an index equal to `n` means no field has that key.
Status RecordCore::read_members(Source& source, void* record, std::string_view reserved_key) const {
    std::bitset<max_fields> seen;
    const std::size_t n = fields.size();
    for (;;) {
        auto key = source.next_key();
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) break;
        std::string_view k = **key;
        std::size_t i = 0;
        while (i < n && fields[i].key != k) ++i;
        if (i == n) {
            // The caller has already read the tag, so meeting its key again is a duplicate. This
            // is tested ahead of the unknown-key rule, which might otherwise skip or store it.
            if (!reserved_key.empty() && k == reserved_key) {
                return std::unexpected(duplicate_field(source, reserved_key));
            }
            if (unknown == UnknownKeys::Refuse) {
                std::string message = "unknown field `";
                message += k;
                message += '`';
                if (keys.empty()) {
                    message += ", there are no fields";
                } else {
                    message += ", expected ";
                    message += expected_names(keys);
                }
                return std::unexpected(source.data_error(std::move(message)));
            }
            if (others) {
                // `k` is a view of the key handed out by the source, so it is copied before
                // capture() moves the source on.
                std::string name_copy(k);
                Value v;
                if (auto s = source.capture(v); !s) return s;
                // A repeated unknown key replaces the earlier value, so of `"x":1,"x":2` only 2
                // stays, whereas a repeated declared field is an error.
                others->get(record)->insert_or_assign(std::move(name_copy), std::move(v));
            } else if (auto s = source.skip(); !s) {
                return s;
            }
            continue;
        }
        // Checked before the slot reads, so the second value never overwrites the first.
        if (seen[i]) return std::unexpected(duplicate_field(source, fields[i].key));
        seen[i] = true;
        if (auto s = fields[i].slot->read(source, record); !s) return s;
    }
    // Reports the first gap in declaration order, whatever the order in the source: with a, b and
    // c required and only b present, the error names a.
    for (std::size_t i = 0; i < n; ++i) {
        if (!seen[i] && fields[i].presence == Presence::Required) {
            return std::unexpected(missing_field(source, fields[i].key));
        }
    }
    return {};
}

// Fills the fields by position from an array that is already open. Used when no strict minimum is
// set; it judges a short array by which fields are required.
Status RecordCore::read_elements(Source& source, void* record, RecordRole role) const {
    const std::size_t n = array_size();
    for (std::size_t i = 0; i < n; ++i) {
        auto more = source.next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) {
            // An early end is fine if all the remaining fields are optional. With a and b required
            // and c optional, two elements pass, while one element fails with length 1.
            for (std::size_t j = i; j < n; ++j) {
                if (fields[j].presence == Presence::Required) {
                    return std::unexpected(invalid_length(source, i, length_text(role)));
                }
            }
            return {};
        }
        if (auto s = fields[i].slot->read(source, record); !s) return s;
    }
    // Surplus elements are skipped and counted so that the error can give the full length: five
    // elements for two fields report length 5, expected "2 elements in sequence". An element that
    // cannot be skipped ends the count with its own error.
    std::size_t surplus = 0;
    for (;;) {
        auto more = source.next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        if (auto s = source.skip(); !s) return s;
        ++surplus;
    }
    if (surplus > 0) {
        return std::unexpected(invalid_length(source, n + surplus, count_elements(n) + " in sequence"));
    }
    return {};
}

// Here `min_elements` decides alone: an array that ends earlier fails even if only optional fields
// are left out, and one that ends at or after it is accepted without a look at the presence rules.
Status RecordCore::read_strict_elements(Source& source, void* record, std::size_t min_elements) const {
    const std::size_t n = array_size();
    for (std::size_t i = 0; i < n; ++i) {
        auto more = source.next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) {
            if (i < min_elements) {
                // The length names the position of the first required field that is missing (an
                // optional one before it may be left out).
                std::size_t at = i;
                while (at < min_elements && fields[at].presence != Presence::Required) ++at;
                // With a minimum of 3 and fields required, optional, required, one element gives
                // length 2, the place of the third field. If the fields left before the minimum
                // are all optional, there is no such place and the real length is reported.
                if (at == min_elements) at = i;
                return std::unexpected(invalid_length(source, at, length_text(RecordRole::Struct)));
            }
            return {};
        }
        if (auto s = fields[i].slot->read(source, record); !s) return s;
    }
    auto more = source.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    // next_element() has just announced an unread element, which is the state surplus_elements()
    // starts from.
    if (*more) return std::unexpected(surplus_elements(source, n));
    return {};
}

void RecordCore::write(Writer& writer, const void* record) const {
    writer.begin_object();
    write_members(writer, record);
    writer.end_object();
}

// Writes members without the surrounding braces, so that TaggedCore::write() can put its tag into
// the same object. Fields come in declaration order.
void RecordCore::write_members(Writer& writer, const void* record) const {
    for (const auto& f : fields) {
        const FieldSlot& slot = *f.slot;
        // Absence is tested first, so the omission rules are only asked about a value that is
        // there.
        if (slot.absent(record)) continue;
        if (f.omit == Omit::WhenEmpty && slot.empty(record)) continue;
        if (f.omit == Omit::WhenFalse && slot.is_false(record)) continue;
        writer.key(f.key);
        slot.write(writer, record);
    }
    // Kept unknown members follow the declared fields. Those stored by read_members() cannot
    // repeat a declared key, because only keys without a matching field get there.
    if (others) {
        for (const auto& [key, value] : *others->get(record)) {
            writer.key(key);
            writer.write_value(value);
        }
    }
}

// Internally tagged enums ------------------------------------------------------------------------

TaggedCore::TaggedCore(std::string name, std::string tag)
    : enum_name(std::move(name)), tag_key(std::move(tag)), expecting("internally tagged enum " + enum_name) {}

// `tags` and `variants` grow together, so the index found by read_tag() selects the variant as
// well.
void TaggedCore::add(TaggedVariant variant) {
    for (const auto& t : tags) {
        if (t == variant.tag) declaration_fault("a tag declared twice");
    }
    tags.push_back(variant.tag);
    variants.push_back(std::move(variant));
}

// Consumes the tag's value and turns it into a variant index. The peek lets a tag that is no
// string fail with "variant identifier" as the expected thing.
Result<std::size_t> TaggedCore::read_tag(Source& source) const {
    auto kind = source.peek();
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind != Kind::String) return std::unexpected(invalid_type(source, "variant identifier"));
    auto name = source.read_string();
    if (!name) return std::unexpected(std::move(name.error()));
    for (std::size_t i = 0; i < tags.size(); ++i) {
        if (tags[i] == *name) return i;
    }
    return std::unexpected(unknown_variant(source, *name, tags));
}

// Chooses among three ways: an array goes to read_array(), an object whose first key is the tag
// can be read directly, and an object with the tag further on is buffered until the tag is known,
// because the fields cannot be interpreted before that.
Status TaggedCore::read(Source& source, void* value) const {
    auto kind = source.peek();
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind == Kind::Array) return read_array(source, value);
    if (*kind != Kind::Object) return std::unexpected(invalid_type(source, expecting));

    // Taken before the object is opened, so going back means calling begin_object() again.
    const auto mark = source.mark();
    if (auto s = source.begin_object(); !s) return s;
    auto key = source.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) return std::unexpected(missing_field(source, tag_key));
    // next_key() has already consumed this key, so a copy is handed over together with the fact
    // that its value is still to be read.
    if (**key != tag_key) return read_buffered_object(source, value, true, std::string(**key));

    auto tag = read_tag(source);
    if (!tag) return std::unexpected(std::move(tag.error()));
    const TaggedVariant& variant = variants[*tag];
    if (mark) {
        // The tag came first (as our writers put it): read the fields straight from the text.
        // Any failure goes back and takes the buffered way, which gives the exact error.
        void* payload = variant.slot->emplace(value);
        if (variant.record->read_members(source, payload, tag_key)) return {};
        // The error of the direct read is dropped. Nothing is pending after reopening, so
        // read_buffered_object() meets the tag again as an ordinary first key.
        source.rewind(*mark);
        if (auto s = source.begin_object(); !s) return s;
        return read_buffered_object(source, value, false, {});
    }
    // Without a mark there is no way back, so the members after the tag are kept first and then
    // read by the record from memory. Repeated fields are kept too and are refused by the record.
    Members members;
    for (;;) {
        auto next = source.next_key();
        if (!next) return std::unexpected(std::move(next.error()));
        if (!*next) break;
        if (**next == tag_key) return std::unexpected(duplicate_field(source, tag_key));
        members.emplace_back(std::string(**next), Buffered());
        if (auto s = source.keep(members.back().second); !s) return s;
    }
    // On this way `value` is left alone until the whole object has been gathered, so an error up
    // to here does not change it.
    void* payload = variant.slot->emplace(value);
    BufferSource buffer = BufferSource::of_members(members);
    return variant.record->read(buffer, payload, RecordRole::Variant);
}

// Gathers every member except the tag, which may stand anywhere, and then lets the chosen record
// read them. From `"a":1`, the tag, `"b":2` the record sees only a and b, so a record that refuses
// unknown keys does not trip over the tag. Errors in the tag or in gathering therefore come before
// errors in the fields.
Status TaggedCore::read_buffered_object(Source& source, void* value, bool key_pending,
                                        std::string first_key) const {
    Members members;
    std::optional<std::size_t> tag;
    if (key_pending) {
        // The value of the pending key is next in the source, so it must be kept before next_key()
        // may be called.
        members.emplace_back(std::move(first_key), Buffered());
        if (auto s = source.keep(members.back().second); !s) return s;
    }
    for (;;) {
        auto key = source.next_key();
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) break;
        if (**key == tag_key) {
            if (tag) return std::unexpected(duplicate_field(source, tag_key));
            auto t = read_tag(source);
            if (!t) return std::unexpected(std::move(t.error()));
            tag = *t;
            continue;
        }
        members.emplace_back(std::string(**key), Buffered());
        if (auto s = source.keep(members.back().second); !s) return s;
    }
    if (!tag) return std::unexpected(missing_field(source, tag_key));
    const TaggedVariant& variant = variants[*tag];
    void* payload = variant.slot->emplace(value);
    BufferSource buffer = BufferSource::of_members(members);
    return variant.record->read(buffer, payload, RecordRole::Variant);
}

// The first element is the tag and the others are the fields by position. The record reads an
// array without the tag, so lengths in its errors do not count it: a tag and one field make length
// 1.
Status TaggedCore::read_array(Source& source, void* value) const {
    if (auto s = source.begin_array(); !s) return s;
    auto more = source.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    // An empty array has no place for the tag and is reported like an object without it.
    if (!*more) return std::unexpected(missing_field(source, tag_key));
    auto tag = read_tag(source);
    if (!tag) return std::unexpected(std::move(tag.error()));
    Elements rest;
    for (;;) {
        auto next = source.next_element();
        if (!next) return std::unexpected(std::move(next.error()));
        if (!*next) break;
        rest.emplace_back();
        if (auto s = source.keep(rest.back()); !s) return s;
    }
    const TaggedVariant& variant = variants[*tag];
    void* payload = variant.slot->emplace(value);
    BufferSource buffer = BufferSource::of_elements(rest);
    return variant.record->read(buffer, payload, RecordRole::Variant);
}

// The held variant is found by asking each slot in turn; the first that returns a payload is
// written. Putting the tag ahead of the fields lets read() take its direct way.
void TaggedCore::write(Writer& writer, const void* value) const {
    for (const auto& variant : variants) {
        const void* payload = variant.slot->get(value);
        if (payload == nullptr) continue;
        writer.begin_object();
        writer.key(tag_key);
        writer.write_string(variant.tag);
        variant.record->write_members(writer, payload);
        writer.end_object();
        return;
    }
    writer.write_null(); // valueless variant
}

// Named enums ------------------------------------------------------------------------------------

EnumCore::EnumCore(std::string name) : enum_name(std::move(name)) {}

// `names` and `entries` share their indexes, and the name is copied before the entry is moved.
void EnumCore::add(EnumEntry entry) {
    for (const auto& n : names) {
        if (n == entry.name) declaration_fault("an enum name declared twice");
    }
    names.push_back(entry.name);
    entries.push_back(std::move(entry));
}

Result<std::size_t> EnumCore::find(const Source& source, std::string_view name) const {
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return i;
    }
    return std::unexpected(unknown_variant(source, name, names));
}

// Returns the index of the entry. For a unit entry `value` is not touched, so the caller has to
// act on the index; for an entry with a payload the fields are read into `value` here. A unit A
// may come as "A", {"A":null} or {"A":{}}, a struct entry B as {"B":{...}} or {"B":[...]}.
Result<std::size_t> EnumCore::read(Source& source, void* value) const {
    auto kind = source.peek();
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind == Kind::String) {
        auto name = source.read_string();
        if (!name) return std::unexpected(std::move(name.error()));
        auto entry = find(source, *name);
        if (!entry) return entry;
        // A bare name carries no fields, so it is refused for an entry with a payload, even if all
        // its fields are optional.
        if (entries[*entry].payload) {
            return std::unexpected(source.data_error("invalid type: unit variant, expected struct variant"));
        }
        return entry;
    }
    if (*kind != Kind::Object) return std::unexpected(invalid_type(source, "string or map"));

    // The one-member object form is kept whole first, so that its size is checked before its
    // key, whatever the source.
    Members members;
    if (auto s = keep_members(source, members); !s) return std::unexpected(std::move(s.error()));
    // An empty object fails here as well as one with several members, and since keep_members()
    // keeps duplicates, the same key given twice also fails.
    if (members.size() != 1) return std::unexpected(invalid_value(source, "map", "map with a single key"));
    auto entry = find(source, members[0].first);
    if (!entry) return entry;
    const EnumEntry& e = entries[*entry];
    // The member's value is read again from memory, so errors from `inner` go through located()
    // with the outer source.
    BufferSource inner = BufferSource::of_value(members[0].second);
    auto inner_kind = inner.peek();
    if (!inner_kind) return located(source, std::move(inner_kind.error()));
    if (!e.payload) {
        if (*inner_kind == Kind::Null) return entry;
        // An empty object stands for a unit entry; one key is enough to refuse it, and its value
        // is not read.
        if (*inner_kind == Kind::Object) {
            if (auto s = inner.begin_object(); !s) return located(source, std::move(s.error()));
            auto key = inner.next_key();
            if (!key) return located(source, std::move(key.error()));
            if (!*key) return entry;
            return located(source, inner.data_error("invalid type: map, expected unit"));
        }
        return located(source, invalid_type(inner, "unit"));
    }
    // Tested before emplace(), so a value of the wrong kind leaves `value` as it was. From there
    // on, a failing field can leave the new payload partly filled.
    if (*inner_kind != Kind::Object && *inner_kind != Kind::Array) {
        return located(source, invalid_type(inner, "struct variant"));
    }
    void* payload = e.slot->emplace(value);
    if (auto s = e.payload->read(inner, payload, RecordRole::Variant); !s) {
        return located(source, std::move(s.error()));
    }
    return entry;
}

void EnumCore::write_unit(Writer& writer, std::size_t entry) const { writer.write_string(entries[entry].name); }

// `entry` must have a payload and be the one `value` holds, since payload and slot are used
// without a check. The result is an object with the name as its single key, the form read()
// expects.
void EnumCore::write_struct(Writer& writer, std::size_t entry, const void* value) const {
    const EnumEntry& e = entries[entry];
    writer.begin_object();
    writer.key(e.name);
    e.payload->write(writer, e.slot->get(value));
    writer.end_object();
}

} // namespace detail
} // namespace qorva_json
