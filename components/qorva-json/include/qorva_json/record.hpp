#pragma once
// Declared records: one declaration gives the reader, the writer and every error text.
//
//     struct Usage { std::uint64_t input = 0; std::uint64_t cached = 0; std::optional<std::string> note;
//                    static const qorva_json::Record<Usage>& record(); };
//     const qorva_json::Record<Usage>& Usage::record() {
//         static const auto r = qorva_json::Record<Usage>("Usage")
//             .required("input", &Usage::input)          // absent: "missing field `input`"
//             .defaulted("cached", &Usage::cached)       // absent: stays as in Usage{}; null refused
//             .optional("note", &Usage::note);           // absent or null: std::nullopt; not written when absent
//         return r;
//     }
//     auto usage = qorva_json::read<Usage>(R"({"input":3})");    // Result<Usage>
//     std::string text = qorva_json::write(*usage);               // {"input":3,"cached":0}
//
// Reading rules shared by every record (object form):
//   - members are matched by exact key; a field met twice fails with "duplicate field `k`"; after
//     the object, the first required field not met, in declaration order, fails with
//     "missing field `k`"; other keys are skipped (or refused: refuse_unknown_fields()).
//   - array form: the fields' values in declaration order; when the elements run out before a
//     required field: "invalid length i, expected struct Name with N elements"; surplus elements:
//     "invalid length total, expected K elements in sequence".
//   - any other value: "invalid type: <found>, expected struct Name".
// Writing: "{", the fields in declaration order, "}"; optional fields are left out when absent
// (never written as null); omit_when_empty() / omit_when_false() leave out "" / [] / false.
//
// Internally tagged enums (a std::variant of records) put the tag beside the variant's fields:
//     Tagged<Block>("Block", "type").variant<Text>("text").variant<Image>("image")
// The tag may stand anywhere; other members are kept aside until the object ends and then read
// as the variant's record (errors from that buffered read carry no position of their own; a
// record or sequence read from text that they pass through gives them its position). Array form:
// the tag first, then the variant's fields. Written with the tag as the first member.
//
// Externally named enums: Enum<Role>("Role").value(Role::User, "user").alias(Role::User, "u")
// read "name" or {"name": null} ({"name": {}} too); struct variants of a std::variant enum are
// {"name": {fields}} or {"name": [fields]}.
//
// A type gets its reader and writer from, in this order: a specialization of Codec<T>; the
// built-in codecs (std::string, bool, integers, float/double, Value, std::vector, std::map with
// string keys, std::optional, std::pair); a static `T::record()` returning a Record, Tagged or
// Enum; or a function `json_schema(std::type_identity<T>)` found by argument-dependent lookup
// (the way for C++ enums).

#include <qorva_json/error.hpp>
#include <qorva_json/reader.hpp>
#include <qorva_json/source.hpp>
#include <qorva_json/value.hpp>
#include <qorva_json/writer.hpp>

#include <bitset>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace qorva_json {

template <class T>
struct Codec;

// ---------------------------------------------------------------------------------------------
// Building blocks for codecs and custom readers. Errors are made through the source, so text
// sources position them.

/// "invalid type: <found>, expected <expected>". The found part describes the next value
/// ("null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"a\"",
/// "sequence", "map"); a scalar is consumed for that, a container is not.
[[nodiscard]] ReadError invalid_type(Source& source, std::string_view expected);
/// "invalid value: <found>, expected <expected>".
[[nodiscard]] ReadError invalid_value(const Source& source, std::string_view found,
                                      std::string_view expected);
/// "invalid length <length>, expected <expected>".
[[nodiscard]] ReadError invalid_length(const Source& source, std::size_t length,
                                       std::string_view expected);
[[nodiscard]] ReadError missing_field(const Source& source, std::string_view key);
[[nodiscard]] ReadError duplicate_field(const Source& source, std::string_view key);
/// "unknown variant `<name>`, expected <expected_names(names)>".
[[nodiscard]] ReadError unknown_variant(const Source& source, std::string_view name,
                                        std::span<const std::string> names);
/// "`a`", "`a` or `b`", "one of `a`, `b`, `c`" ("there are no variants" style callers handle
/// the empty list themselves).
[[nodiscard]] std::string expected_names(std::span<const std::string> names);
/// Found forms of numbers and strings: "integer `-5`", "floating point `1.0`", "string \"a\\\"b\"".
[[nodiscard]] std::string describe_number(const Number& number);
[[nodiscard]] std::string describe_string(std::string_view text);
/// "1 element" / "4 elements".
[[nodiscard]] std::string count_elements(std::size_t count);
/// The error for array elements beyond the last one a strict reader takes; `taken` elements were
/// read and the source stands before the first surplus one (already announced by
/// next_element()). Text: "trailing characters" at that element; a parsed value: "invalid
/// length <total>, expected fewer elements in array"; values kept aside: "invalid length
/// <total>, expected <taken> elements in sequence".
[[nodiscard]] ReadError surplus_elements(Source& source, std::size_t taken);

/// The next value as a string, else "invalid type: <found>, expected <expected>".
[[nodiscard]] Result<std::string_view> expect_string(Source& source,
                                                     std::string_view expected = "a string");
/// An integer from 0 to `max`; `name` is the expected text ("u32"). A negative or too large
/// integer fails with "invalid value: integer `-1`, expected u32", a float or another type with
/// "invalid type: ..., expected u32".
[[nodiscard]] Result<std::uint64_t> read_unsigned(Source& source, std::uint64_t max,
                                                  std::string_view name);
[[nodiscard]] Result<std::int64_t> read_signed(Source& source, std::int64_t min,
                                               std::int64_t max, std::string_view name);
/// Any number, as a double; `name` is the expected text ("f64").
[[nodiscard]] Result<double> read_double(Source& source, std::string_view name);
/// Reads the object ahead and keeps every member aside, in order, duplicates included.
[[nodiscard]] Status keep_members(Source& source, Members& out);

/// `error` after source.locate(), as the failed result of a compound read.
[[nodiscard]] inline std::unexpected<ReadError> located(const Source& source, ReadError error) {
    source.locate(error);
    return std::unexpected(std::move(error));
}

// ---------------------------------------------------------------------------------------------
// Built-in codecs. A codec has `static Status read(Source&, T&)` and
// `static void write(Writer&, const T&)`.

template <>
struct Codec<std::string> {
    static Status read(Source& source, std::string& out);
    static void write(Writer& writer, const std::string& value) { writer.write_string(value); }
};

template <>
struct Codec<bool> {
    static Status read(Source& source, bool& out);
    static void write(Writer& writer, bool value) { writer.write_bool(value); }
};

template <>
struct Codec<double> {
    static Status read(Source& source, double& out);
    static void write(Writer& writer, double value) { writer.write_double(value); }
};

template <>
struct Codec<float> {
    static Status read(Source& source, float& out);
    static void write(Writer& writer, float value) { writer.write_double(value); }
};

/// Any JSON value, null included.
template <>
struct Codec<Value> {
    static Status read(Source& source, Value& out) { return source.capture(out); }
    static void write(Writer& writer, const Value& value) { writer.write_value(value); }
};

namespace detail {
template <class T>
concept PlainInteger = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                       !std::same_as<T, char8_t> && !std::same_as<T, char16_t> &&
                       !std::same_as<T, char32_t> && !std::same_as<T, wchar_t>;

template <class T>
constexpr std::string_view integer_name() {
    constexpr bool is_unsigned = std::is_unsigned_v<T>;
    switch (sizeof(T)) {
    case 1: return is_unsigned ? "u8" : "i8";
    case 2: return is_unsigned ? "u16" : "i16";
    case 4: return is_unsigned ? "u32" : "i32";
    default: return is_unsigned ? "u64" : "i64";
    }
}
} // namespace detail

template <detail::PlainInteger I>
struct Codec<I> {
    static Status read(Source& source, I& out) {
        if constexpr (std::is_unsigned_v<I>) {
            auto v = read_unsigned(source, std::numeric_limits<I>::max(), detail::integer_name<I>());
            if (!v) return std::unexpected(std::move(v.error()));
            out = static_cast<I>(*v);
        } else {
            auto v = read_signed(source, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                                 detail::integer_name<I>());
            if (!v) return std::unexpected(std::move(v.error()));
            out = static_cast<I>(*v);
        }
        return {};
    }
    static void write(Writer& writer, I value) {
        if constexpr (std::is_unsigned_v<I>) {
            writer.write_uint(value);
        } else {
            writer.write_int(value);
        }
    }
};

/// A JSON array ("a sequence").
template <class T, class A>
struct Codec<std::vector<T, A>> {
    static Status read(Source& source, std::vector<T, A>& out) {
        out.clear();
        auto kind = source.peek();
        if (!kind) return located(source, std::move(kind.error()));
        if (*kind != Kind::Array) return located(source, invalid_type(source, "a sequence"));
        if (auto s = source.begin_array(); !s) return located(source, std::move(s.error()));
        for (;;) {
            auto more = source.next_element();
            if (!more) return located(source, std::move(more.error()));
            if (!*more) return {};
            if constexpr (std::is_same_v<T, bool>) {
                bool item = false;
                if (auto s = Codec<bool>::read(source, item); !s) return located(source, std::move(s.error()));
                out.push_back(item);
            } else {
                out.emplace_back();
                if (auto s = Codec<T>::read(source, out.back()); !s) {
                    return located(source, std::move(s.error()));
                }
            }
        }
    }
    static void write(Writer& writer, const std::vector<T, A>& value) {
        writer.begin_array();
        for (const auto& item : value) Codec<T>::write(writer, item);
        writer.end_array();
    }
};

/// A JSON object with string keys ("a map"); when a key repeats, the later value wins.
template <class T, class C, class A>
struct Codec<std::map<std::string, T, C, A>> {
    static Status read(Source& source, std::map<std::string, T, C, A>& out) {
        out.clear();
        auto kind = source.peek();
        if (!kind) return located(source, std::move(kind.error()));
        if (*kind != Kind::Object) return located(source, invalid_type(source, "a map"));
        if (auto s = source.begin_object(); !s) return located(source, std::move(s.error()));
        for (;;) {
            auto key = source.next_key();
            if (!key) return located(source, std::move(key.error()));
            if (!*key) return {};
            std::string name(**key);
            T item{};
            if (auto s = Codec<T>::read(source, item); !s) return located(source, std::move(s.error()));
            out.insert_or_assign(std::move(name), std::move(item));
        }
    }
    static void write(Writer& writer, const std::map<std::string, T, C, A>& value) {
        writer.begin_object();
        for (const auto& [name, item] : value) {
            writer.key(name);
            Codec<T>::write(writer, item);
        }
        writer.end_object();
    }
};

/// null or the value. (As a record field, declare it with Record::optional() instead: then an
/// absent value is not written at all.)
template <class T>
struct Codec<std::optional<T>> {
    static Status read(Source& source, std::optional<T>& out) {
        auto kind = source.peek();
        if (!kind) return std::unexpected(std::move(kind.error()));
        if (*kind == Kind::Null) {
            out.reset();
            return source.read_null();
        }
        out.emplace();
        return Codec<T>::read(source, *out);
    }
    static void write(Writer& writer, const std::optional<T>& value) {
        if (value) {
            Codec<T>::write(writer, *value);
        } else {
            writer.write_null();
        }
    }
};

/// A two-element array ("a tuple of size 2").
template <class A, class B>
struct Codec<std::pair<A, B>> {
    static Status read(Source& source, std::pair<A, B>& out) {
        auto kind = source.peek();
        if (!kind) return located(source, std::move(kind.error()));
        if (*kind != Kind::Array) return located(source, invalid_type(source, "a tuple of size 2"));
        if (auto s = source.begin_array(); !s) return located(source, std::move(s.error()));
        std::size_t count = 0;
        for (;;) {
            auto more = source.next_element();
            if (!more) return located(source, std::move(more.error()));
            if (!*more) break;
            Status s;
            if (count == 0) {
                s = Codec<A>::read(source, out.first);
            } else if (count == 1) {
                s = Codec<B>::read(source, out.second);
            } else {
                s = source.skip();
            }
            if (!s) return located(source, std::move(s.error()));
            ++count;
        }
        if (count < 2) return located(source, invalid_length(source, count, "a tuple of size 2"));
        if (count > 2) {
            return located(source, invalid_length(source, count, "2 elements in sequence"));
        }
        return {};
    }
    static void write(Writer& writer, const std::pair<A, B>& value) {
        writer.begin_array();
        Codec<A>::write(writer, value.first);
        Codec<B>::write(writer, value.second);
        writer.end_array();
    }
};

// ---------------------------------------------------------------------------------------------
// Schema lookup for the primary Codec.

namespace detail {
template <class T>
concept HasMemberSchema = requires { T::record(); };
template <class T>
concept HasAdlSchema = requires { json_schema(std::type_identity<T>{}); };
} // namespace detail

template <class T>
concept HasSchema = detail::HasMemberSchema<T> || detail::HasAdlSchema<T>;

/// The Record, Tagged or Enum declared for T.
template <HasSchema T>
const auto& schema_of() {
    if constexpr (detail::HasMemberSchema<T>) {
        return T::record();
    } else {
        return json_schema(std::type_identity<T>{});
    }
}

template <class T>
struct Codec {
    static_assert(HasSchema<T>, "no JSON codec for this type: declare a static record(), a "
                                "json_schema(std::type_identity<T>) function or a Codec<T>");
    static Status read(Source& source, T& out) { return schema_of<T>().read(source, out); }
    static void write(Writer& writer, const T& value) { schema_of<T>().write(writer, value); }
};

// ---------------------------------------------------------------------------------------------
// Field codecs: objects with `Status read(Source&, M&) const` and `void write(Writer&, const M&) const`.

/// The type's own codec.
template <class M>
struct DefaultCodec {
    Status read(Source& source, M& out) const { return Codec<M>::read(source, out); }
    void write(Writer& writer, const M& value) const { Codec<M>::write(writer, value); }
};

/// Reader and writer functions of one's own.
template <class M>
struct CustomCodec {
    Status (*read_fn)(Source&, M&);
    void (*write_fn)(Writer&, const M&);
    Status read(Source& source, M& out) const { return read_fn(source, out); }
    void write(Writer& writer, const M& value) const { write_fn(writer, value); }
};

template <class M>
CustomCodec<M> custom(Status (*read_fn)(Source&, M&), void (*write_fn)(Writer&, const M&)) {
    return CustomCodec<M>{read_fn, write_fn};
}

/// A value written as a JSON string (a timestamp, an id): `parse` gives the value or the error
/// message (reported as a data error at the string), `format` the text. A value that is not a
/// string fails with "invalid type: <found>, expected <expecting>".
template <class M>
struct TextCodec {
    std::expected<M, std::string> (*parse)(std::string_view);
    std::string (*format)(const M&);
    std::string_view expecting = "a string";

    Status read(Source& source, M& out) const {
        auto text = expect_string(source, expecting);
        if (!text) return std::unexpected(std::move(text.error()));
        auto value = parse(*text);
        if (!value) return std::unexpected(source.data_error(std::move(value.error())));
        out = std::move(*value);
        return {};
    }
    void write(Writer& writer, const M& value) const { writer.write_string(format(value)); }
};

template <class M>
TextCodec<M> text_codec(std::expected<M, std::string> (*parse)(std::string_view),
                        std::string (*format)(const M&), std::string_view expecting = "a string") {
    return TextCodec<M>{parse, format, expecting};
}

// ---------------------------------------------------------------------------------------------
// Records.

enum class Presence : std::uint8_t {
    Required,  ///< must be present
    Defaulted, ///< absent: keeps its value in a default-constructed record; null is refused
    Optional,  ///< std::optional: absent or null means std::nullopt
};

/// When the writer leaves a field out.
enum class Omit : std::uint8_t { Never, WhenAbsent, WhenEmpty, WhenFalse };

namespace detail {

/// One field of a record, with the record's type erased.
struct FieldSlot {
    virtual ~FieldSlot() = default;
    virtual Status read(Source& source, void* record) const = 0;
    virtual void write(Writer& writer, const void* record) const = 0;
    virtual bool absent(const void*) const { return false; }
    virtual bool empty(const void*) const { return false; }
    virtual bool is_false(const void*) const { return false; }
    virtual bool has_empty() const { return false; }
    virtual bool is_bool() const { return false; }
};

struct OthersSlot {
    virtual ~OthersSlot() = default;
    virtual std::map<std::string, Value, std::less<>>* get(void* record) const = 0;
    virtual const std::map<std::string, Value, std::less<>>* get(const void* record) const = 0;
};

struct Field {
    std::string key;
    Presence presence;
    Omit omit;
    std::shared_ptr<const FieldSlot> slot;
};

/// Which texts a record uses: "struct Name" or, as the payload of an enum variant,
/// "struct variant Name".
enum class RecordRole : std::uint8_t { Struct, Variant };

enum class UnknownKeys : std::uint8_t { Skip, Refuse };

inline constexpr std::size_t max_fields = 128;

class RecordCore {
public:
    explicit RecordCore(std::string name);
    void add(Field field);
    void omit_last(Omit omit);

    /// Object or array form, or "invalid type: ..., expected struct Name".
    [[nodiscard]] Status read(Source& source, void* record, RecordRole role) const;
    /// The members of an object already begun; `reserved_key` (a tag) is refused as a duplicate.
    [[nodiscard]] Status read_members(Source& source, void* record,
                                      std::string_view reserved_key) const;
    /// The elements of an array already begun.
    [[nodiscard]] Status read_elements(Source& source, void* record, RecordRole role) const;
    /// The strict array form of an array already begun: the first `min_elements` positions must
    /// be there (null still counts for an optional field) and the rest may be left out; surplus
    /// elements fail with surplus_elements().
    [[nodiscard]] Status read_strict_elements(Source& source, void* record,
                                              std::size_t min_elements) const;
    void write(Writer& writer, const void* record) const;
    void write_members(Writer& writer, const void* record) const;

    [[nodiscard]] std::string length_text(RecordRole role) const;

    std::string name;
    std::vector<Field> fields;
    std::vector<std::string> keys; // for "unknown field" lists
    UnknownKeys unknown = UnknownKeys::Skip;
    /// Set by Record::strict_array(): the array form takes at least this many elements and
    /// refuses surplus ones the strict way (see read_strict_elements).
    std::optional<std::size_t> strict_min_elements;
    /// Set by Record::object_only(): the fields from this position on are read and written only
    /// in the object form; the array form has the fields before it.
    std::optional<std::size_t> object_only_from;
    /// The number of fields the array form has.
    [[nodiscard]] std::size_t array_size() const { return object_only_from.value_or(fields.size()); }
    std::shared_ptr<const OthersSlot> others;
};

/// Makes, tests and gets one alternative of a std::variant, type-erased.
struct AlternativeSlot {
    virtual ~AlternativeSlot() = default;
    virtual void* emplace(void* variant) const = 0;
    virtual const void* get(const void* variant) const = 0; // nullptr when another alternative
};

template <class V, class P>
struct VariantAlternative final : AlternativeSlot {
    void* emplace(void* variant) const override {
        return &static_cast<V*>(variant)->template emplace<P>();
    }
    const void* get(const void* variant) const override {
        return std::get_if<P>(static_cast<const V*>(variant));
    }
};

struct TaggedVariant {
    std::string tag;
    std::shared_ptr<const RecordCore> record;
    std::shared_ptr<const AlternativeSlot> slot;
};

class TaggedCore {
public:
    TaggedCore(std::string enum_name, std::string tag_key);
    void add(TaggedVariant variant);
    [[nodiscard]] Status read(Source& source, void* value) const;
    void write(Writer& writer, const void* value) const;

    std::string enum_name;
    std::string tag_key;
    std::string expecting; // "internally tagged enum Name"
    std::vector<TaggedVariant> variants;
    std::vector<std::string> tags;

private:
    [[nodiscard]] Result<std::size_t> read_tag(Source& source) const;
    [[nodiscard]] Status read_buffered_object(Source& source, void* value, bool key_pending,
                                              std::string first_key) const;
    [[nodiscard]] Status read_array(Source& source, void* value) const;
};

struct EnumEntry {
    std::string name;
    std::size_t unit_index = 0;                     // index into the unit values
    bool written = false;                           // the name used when writing
    std::shared_ptr<const RecordCore> payload;      // struct variants
    std::shared_ptr<const AlternativeSlot> slot;    // struct variants
};

class EnumCore {
public:
    explicit EnumCore(std::string enum_name);
    void add(EnumEntry entry);
    /// Reads the enum; returns the index of the entry. For a struct entry the payload has been
    /// read into `value` through the entry's slot.
    [[nodiscard]] Result<std::size_t> read(Source& source, void* value) const;
    void write_unit(Writer& writer, std::size_t entry) const;
    void write_struct(Writer& writer, std::size_t entry, const void* value) const;

    std::string enum_name;
    std::vector<EnumEntry> entries;
    std::vector<std::string> names;

private:
    [[nodiscard]] Result<std::size_t> find(const Source& source, std::string_view name) const;
    [[nodiscard]] Status read_payload(Source& source, std::size_t entry, void* value) const;
};

template <class T, class M, class C>
struct MemberSlot final : FieldSlot {
    MemberSlot(M T::*m, C c) : member(m), codec(std::move(c)) {}
    M T::*member;
    C codec;
    Status read(Source& source, void* record) const override {
        return codec.read(source, static_cast<T*>(record)->*member);
    }
    void write(Writer& writer, const void* record) const override {
        codec.write(writer, static_cast<const T*>(record)->*member);
    }
    bool empty(const void* record) const override {
        if constexpr (requires(const M& m) { m.empty(); }) {
            return (static_cast<const T*>(record)->*member).empty();
        } else {
            return false;
        }
    }
    bool is_false(const void* record) const override {
        if constexpr (std::is_same_v<M, bool>) {
            return !(static_cast<const T*>(record)->*member);
        } else {
            return false;
        }
    }
    bool has_empty() const override { return requires(const M& m) { m.empty(); }; }
    bool is_bool() const override { return std::is_same_v<M, bool>; }
};

template <class T, class M, class C>
struct OptionalSlot final : FieldSlot {
    OptionalSlot(std::optional<M> T::*m, C c) : member(m), codec(std::move(c)) {}
    std::optional<M> T::*member;
    C codec;
    Status read(Source& source, void* record) const override {
        auto& target = static_cast<T*>(record)->*member;
        auto kind = source.peek();
        if (!kind) return std::unexpected(std::move(kind.error()));
        if (*kind == Kind::Null) {
            target.reset();
            return source.read_null();
        }
        target.emplace();
        return codec.read(source, *target);
    }
    void write(Writer& writer, const void* record) const override {
        const auto& value = static_cast<const T*>(record)->*member;
        if (value) {
            codec.write(writer, *value);
        } else {
            writer.write_null();
        }
    }
    bool absent(const void* record) const override {
        return !(static_cast<const T*>(record)->*member).has_value();
    }
};

template <class T>
struct MemberOthers final : OthersSlot {
    explicit MemberOthers(std::map<std::string, Value, std::less<>> T::*m) : member(m) {}
    std::map<std::string, Value, std::less<>> T::*member;
    std::map<std::string, Value, std::less<>>* get(void* record) const override {
        return &(static_cast<T*>(record)->*member);
    }
    const std::map<std::string, Value, std::less<>>* get(const void* record) const override {
        return &(static_cast<const T*>(record)->*member);
    }
};

template <class T>
struct IsVariant : std::false_type {};
template <class... A>
struct IsVariant<std::variant<A...>> : std::true_type {};

} // namespace detail

/// The members of a map of extra values kept by Record::others().
using OtherMembers = std::map<std::string, Value, std::less<>>;

template <class T>
class Record {
public:
    /// `name` is used in texts: "struct <name>", or "struct variant <name>" as an enum variant's
    /// payload (name such a record "Enum::Variant").
    explicit Record(std::string name) : m_core(std::move(name)) {}

    template <class M, class C = DefaultCodec<M>>
    Record& required(std::string key, M T::*member, C codec = {}) {
        return add(std::move(key), Presence::Required, member, std::move(codec));
    }
    template <class M, class C = DefaultCodec<M>>
    Record& defaulted(std::string key, M T::*member, C codec = {}) {
        return add(std::move(key), Presence::Defaulted, member, std::move(codec));
    }
    template <class M, class C = DefaultCodec<M>>
    Record& optional(std::string key, std::optional<M> T::*member, C codec = {}) {
        m_core.add(detail::Field{std::move(key), Presence::Optional, Omit::WhenAbsent,
                                 std::make_shared<detail::OptionalSlot<T, M, C>>(member, std::move(codec))});
        return *this;
    }
    /// The last declared field is not written when empty ("" or an empty container).
    Record& omit_when_empty() {
        m_core.omit_last(Omit::WhenEmpty);
        return *this;
    }
    /// The last declared field (a bool) is not written when false.
    Record& omit_when_false() {
        m_core.omit_last(Omit::WhenFalse);
        return *this;
    }
    /// The array form takes `min_elements` elements or more, up to one per field (an optional
    /// tail may be left out), and refuses surplus elements: in JSON text with "trailing
    /// characters" at the first surplus element, in a parsed value with "invalid length <n>,
    /// expected fewer elements in array". Without this, surplus elements read "invalid length
    /// <n>, expected <k> elements in sequence" and every required field must be there.
    Record& strict_array(std::size_t min_elements) {
        m_core.strict_min_elements = min_elements;
        return *this;
    }
    /// The last declared field, and every one declared after it, belongs to the object form
    /// only: the array form (its length and its texts) stays that of the fields before it, so a
    /// field added to a record that has an array form keeps that form as it was.
    Record& object_only() {
        if (!m_core.object_only_from) m_core.object_only_from = m_core.fields.size() - 1;
        return *this;
    }
    /// Members with other keys fail with "unknown field `k`, expected one of ...".
    Record& refuse_unknown_fields() {
        m_core.unknown = detail::UnknownKeys::Refuse;
        return *this;
    }
    /// Members with other keys are kept in `member` (a later repeat wins) and written after the
    /// declared fields, in key order.
    Record& others(OtherMembers T::*member) {
        m_core.others = std::make_shared<detail::MemberOthers<T>>(member);
        return *this;
    }

    /// Reads into `out`, which is reset to T{} first.
    [[nodiscard]] Status read(Source& source, T& out) const {
        out = T{};
        return m_core.read(source, &out, detail::RecordRole::Struct);
    }
    void write(Writer& writer, const T& value) const { m_core.write(writer, &value); }

    [[nodiscard]] const std::string& name() const { return m_core.name; }
    [[nodiscard]] const detail::RecordCore& core() const { return m_core; }

private:
    template <class M, class C>
    Record& add(std::string key, Presence presence, M T::*member, C codec) {
        m_core.add(detail::Field{std::move(key), presence, Omit::Never,
                                 std::make_shared<detail::MemberSlot<T, M, C>>(member, std::move(codec))});
        return *this;
    }

    detail::RecordCore m_core;
};

/// An internally tagged enum over V = std::variant<P...>, each P a record.
template <class V>
class Tagged {
    static_assert(detail::IsVariant<V>::value, "Tagged<V> needs V to be a std::variant");

public:
    /// `enum_name` appears in "internally tagged enum <enum_name>"; `tag_key` is the tag's key.
    Tagged(std::string enum_name, std::string tag_key) : m_core(std::move(enum_name), std::move(tag_key)) {}

    /// The alternative P, tagged `tag`, read and written with `record` (P::record() by default;
    /// name it "Enum::Variant" for the array-form texts).
    template <class P>
    Tagged& variant(std::string tag, const Record<P>& record = P::record()) {
        m_core.add(detail::TaggedVariant{std::move(tag), std::make_shared<detail::RecordCore>(record.core()),
                                         std::make_shared<detail::VariantAlternative<V, P>>()});
        return *this;
    }

    [[nodiscard]] Status read(Source& source, V& out) const { return m_core.read(source, &out); }
    void write(Writer& writer, const V& value) const { m_core.write(writer, &value); }
    [[nodiscard]] const detail::TaggedCore& core() const { return m_core; }

private:
    detail::TaggedCore m_core;
};

/// An enum read from its name ("user") or from a one-member object ({"user": null}); written as
/// its name. For T = std::variant, struct_variant() adds alternatives with fields.
template <class T>
class Enum {
public:
    explicit Enum(std::string enum_name) : m_core(std::move(enum_name)) {}

    /// A value read and written as `name`. A value declared under several names is written
    /// under the first.
    Enum& value(T v, std::string name) { return add(std::move(v), std::move(name), true); }
    /// A further name that reads as `v`; never written. The list in "unknown variant" messages
    /// follows the order of value() and alias() calls.
    Enum& alias(T v, std::string name) { return add(std::move(v), std::move(name), false); }
    /// An alternative P of the variant T, with fields: {"name": {fields}} or {"name": [fields]}.
    template <class P>
    Enum& struct_variant(std::string name, const Record<P>& record = P::record()) {
        static_assert(detail::IsVariant<T>::value, "struct variants need T to be a std::variant");
        detail::EnumEntry entry;
        entry.name = std::move(name);
        entry.written = true;
        entry.payload = std::make_shared<detail::RecordCore>(record.core());
        entry.slot = std::make_shared<detail::VariantAlternative<T, P>>();
        m_core.add(std::move(entry));
        return *this;
    }

    [[nodiscard]] Status read(Source& source, T& out) const {
        auto entry = m_core.read(source, &out);
        if (!entry) return std::unexpected(std::move(entry.error()));
        const auto& e = m_core.entries[*entry];
        if (!e.payload) out = m_values[e.unit_index];
        return {};
    }

    void write(Writer& writer, const T& v) const {
        for (std::size_t i = 0; i < m_core.entries.size(); ++i) {
            const auto& e = m_core.entries[i];
            if (!e.written) continue;
            if (e.payload) {
                if (e.slot->get(&v) != nullptr) {
                    m_core.write_struct(writer, i, &v);
                    return;
                }
            } else if (same(m_values[e.unit_index], v)) {
                m_core.write_unit(writer, i);
                return;
            }
        }
        writer.write_null(); // a value that was never declared
    }

    [[nodiscard]] const detail::EnumCore& core() const { return m_core; }

private:
    static bool same(const T& a, const T& b) {
        if constexpr (detail::IsVariant<T>::value) {
            return a.index() == b.index();
        } else {
            return a == b;
        }
    }
    Enum& add(T v, std::string name, bool written) {
        std::size_t index = m_values.size();
        for (std::size_t i = 0; i < m_values.size(); ++i) {
            if (same(m_values[i], v)) index = i;
        }
        bool first_name = true;
        for (const auto& e : m_core.entries) {
            if (!e.payload && e.unit_index == index && e.written) first_name = false;
        }
        if (index == m_values.size()) m_values.push_back(std::move(v));
        detail::EnumEntry entry;
        entry.name = std::move(name);
        entry.unit_index = index;
        entry.written = written && first_name;
        m_core.add(std::move(entry));
        return *this;
    }

    detail::EnumCore m_core;
    std::vector<T> m_values;
};

// ---------------------------------------------------------------------------------------------
// Reading and writing whole documents.

/// One value of type T from `source` (nothing is checked after it).
template <class T>
[[nodiscard]] Result<T> read_from(Source& source) {
    T out{};
    if (auto s = Codec<T>::read(source, out); !s) return std::unexpected(std::move(s.error()));
    return out;
}

/// The whole of `text` as one T; only whitespace may follow ("trailing characters").
template <class T>
[[nodiscard]] Result<T> read(std::string_view text) {
    TextSource source(text);
    auto out = read_from<T>(source);
    if (!out) return out;
    if (auto s = source.finish(); !s) return std::unexpected(std::move(s.error()));
    return out;
}

/// A T from an already parsed value (no positions in errors).
template <class T>
[[nodiscard]] Result<T> from_value(const Value& value) {
    ValueSource source(value);
    return read_from<T>(source);
}

/// Writes `value` through `writer` with T's codec.
template <class T>
void emit(Writer& writer, const T& value) {
    Codec<T>::write(writer, value);
}

template <class T>
void write_into(std::string& out, const T& value, Style style = Style::Compact) {
    Writer writer(out, style);
    Codec<T>::write(writer, value);
}

/// `value` as JSON text: records with their fields in declaration order.
template <class T>
[[nodiscard]] std::string write(const T& value, Style style = Style::Compact) {
    std::string out;
    write_into(out, value, style);
    return out;
}

/// Streams `value` to `sink` in chunks of at most about `buffer_size` bytes; false when the sink
/// failed.
template <class T>
bool write_to(Sink& sink, const T& value, Style style = Style::Compact,
              std::size_t buffer_size = 8192) {
    Writer writer(sink, style, buffer_size);
    Codec<T>::write(writer, value);
    return writer.flush();
}

/// `value` as a Value: objects hold the same members, in key order. Needs <nlohmann/json.hpp>.
template <class T, class V = Value>
[[nodiscard]] V to_value(const T& value) {
    Result<V> parsed = parse(write(value));
    return parsed ? std::move(*parsed) : V();
}

} // namespace qorva_json
