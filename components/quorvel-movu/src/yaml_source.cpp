/*
 * Walks a parsed YAML document one value at a time for the record reader. m_value is the current
 * node and m_pending tells whether it still waits to be read; reads, skip, capture and the begin
 * calls need a pending value and use it up when they succeed. begin_object and begin_array push a
 * frame holding the container's iterators, next_key and next_element make the next child pending,
 * and the frame is popped when they reach the end. Scalars are typed from their text at each look,
 * so peek and the read after it agree.
 */
#include "yaml_source.hpp"

#include <qorva_json/reader.hpp>
#include <qorva_json/record.hpp>

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

namespace quorvel_movu::frontmatter::detail {

namespace {

using qorva_json::Kind;
using qorva_json::Number;
using qorva_json::ReadError;

/// A plain scalar typed by the core schema.
struct Typed {
    // String is the default because it is what remains when no other type matches. The text itself
    // is not kept here; callers take it from the node.
    Kind kind = Kind::String;
    bool boolean = false;
    Number number{};
};

// An empty text fails, so a lone "-" or a bare "0x" is not taken for a number.
bool all_of(std::string_view text, bool (*pred)(char)) {
    if (text.empty()) return false;
    for (char c : text) {
        if (!pred(c)) return false;
    }
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The digits come without their sign, as they are parsed as unsigned. Results that fit stay
// integers: unsigned when not negative, signed when below zero.
std::optional<Number> integer(std::string_view digits, int base, bool negative) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    if (end != digits.data() + digits.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) return Number::from_float(negative ? -HUGE_VAL : HUGE_VAL);
    if (!negative) return Number::from_unsigned(value);
    // "-0" becomes the unsigned 0, so it compares and prints like "0".
    if (value == 0) return Number::from_unsigned(0);
    // The limit is 2^63, the size of the smallest int64. "-9223372036854775808" meets it exactly
    // and is given as min(), since 2^63 has no positive int64 to negate; one further down becomes
    // a float.
    constexpr auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    if (value > limit) return Number::from_float(-static_cast<double>(value));
    return Number::from_signed(value == limit ? std::numeric_limits<std::int64_t>::min()
                                              : -static_cast<std::int64_t>(value));
}

/// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_float_text(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t int_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
    std::size_t frac_digits = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
    }
    // One digit on either side of the point is enough: "5." and ".5" pass, "." does not.
    if (int_digits == 0 && frac_digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
        std::size_t exp_digits = 0;
        while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return false;
    }
    // Leftover characters refuse the text: "1.2.3" stops at the second point, index 3 of 5, and so
    // stays a string.
    return i == s.size();
}

// The order of the tests matters: integers come before floats because the float pattern also
// accepts bare digits, and "12" would otherwise become 12.0. What matches nothing is a string,
// such as "yes" or "nULL".
Typed type_plain(std::string_view s) {
    Typed t;
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") {
        t.kind = Kind::Null;
        return t;
    }
    if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
        t.kind = Kind::Bool;
        t.boolean = s.front() == 't' || s.front() == 'T';
        return t;
    }
    std::string_view body = s;
    bool negative = false;
    if (body.front() == '-' || body.front() == '+') {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    // Leading zeros do not mean octal here: "010" is ten.
    if (all_of(body, is_digit)) {
        if (auto n = integer(body, 10, negative)) {
            t.kind = Kind::Number;
            t.number = *n;
            return t;
        }
    }
    // The prefix is looked for in s, not body, so a signed "-0o17" is a string while "0o17" is 15.
    // The hexadecimal case below works alike.
    if (s.starts_with("0o") && all_of(s.substr(2), is_octal)) {
        if (auto n = integer(s.substr(2), 8, false)) {
            t.kind = Kind::Number;
            t.number = *n;
            return t;
        }
    }
    if (s.starts_with("0x") && all_of(s.substr(2), is_hex)) {
        if (auto n = integer(s.substr(2), 16, false)) {
            t.kind = Kind::Number;
            t.number = *n;
            return t;
        }
    }
    if (body == ".inf" || body == ".Inf" || body == ".INF") {
        t.kind = Kind::Number;
        t.number = Number::from_float(negative ? -HUGE_VAL : HUGE_VAL);
        return t;
    }
    // Compared with its sign still on, so "-.nan" stays a string, unlike "-.inf".
    if (s == ".nan" || s == ".NaN" || s == ".NAN") {
        t.kind = Kind::Number;
        t.number = Number::from_float(std::numeric_limits<double>::quiet_NaN());
        return t;
    }
    // The pattern is checked first because from_chars also reads "inf" and "nan", which are plain
    // strings without the leading point.
    if (is_float_text(s)) {
        double value = 0;
        // from_chars accepts a leading '-' but not a '+'.
        std::string_view digits = s.front() == '+' ? s.substr(1) : s;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (end == digits.data() + digits.size() && (ec == std::errc() || ec == std::errc::result_out_of_range)) {
            t.kind = Kind::Number;
            t.number = Number::from_float(value);
            return t;
        }
    }
    return t;
}

bool is_text_scalar(const YAML::Node& node) {
    // yaml-cpp tags a quoted scalar "!" and a plain one "?".
    return node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str" || node.Tag() == "!!str";
}

Typed type_of(const YAML::Node& node) {
    Typed t;
    switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined: t.kind = Kind::Null; return t;
    case YAML::NodeType::Sequence: t.kind = Kind::Array; return t;
    case YAML::NodeType::Map: t.kind = Kind::Object; return t;
    case YAML::NodeType::Scalar:
        // The default Typed is a string, so a quoted "5" or "null" never reaches type_plain.
        if (is_text_scalar(node)) return t;
        return type_plain(node.Scalar());
    }
    return t;
}

qorva_json::Position position_of(const YAML::Node& node) {
    const YAML::Mark mark = node.Mark();
    if (mark.line < 0) return {};
    return {static_cast<std::uint64_t>(mark.line) + 1, static_cast<std::uint64_t>(mark.column) + 1};
}

// Copies a subtree into a JSON value; the depth check bounds the recursion.
qorva_json::Value to_value(const YAML::Node& node, unsigned depth) {
    if (depth > qorva_json::max_depth) return nullptr;
    const Typed t = type_of(node);
    switch (t.kind) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return t.boolean;
    case Kind::Number:
        switch (t.number.type) {
        case Number::Type::Unsigned: return t.number.u;
        case Number::Type::Signed: return t.number.i;
        case Number::Type::Float: return t.number.f;
        }
        return nullptr;
    case Kind::String: return node.Scalar();
    case Kind::Array: {
        qorva_json::Value list = qorva_json::Value::array();
        for (const auto& item : node) list.push_back(to_value(item, depth + 1));
        return list;
    }
    case Kind::Object: {
        qorva_json::Value object = qorva_json::Value::object();
        for (const auto& pair : node) {
            const std::string key = pair.first.IsScalar() ? pair.first.Scalar() : std::string();
            // A repeated key keeps its last value here, whereas next_key hands out each repeat.
            object[key] = to_value(pair.second, depth + 1);
        }
        return object;
    }
    }
    return nullptr;
}

} // namespace

YamlSource::YamlSource(YAML::Node root) : m_value(std::move(root)) {}

qorva_json::Status YamlSource::expect_pending() const {
    if (!m_pending) return std::unexpected(error(ReadError::Kind::Data, "no value to read here"));
    return {};
}

// Leaves the value pending, so it may be called repeatedly before the read.
qorva_json::Result<Kind> YamlSource::peek() {
    if (auto s = expect_pending(); !s) return std::unexpected(std::move(s.error()));
    return type_of(m_value).kind;
}

qorva_json::Status YamlSource::read_null() {
    if (auto s = expect_pending(); !s) return s;
    // On a wrong type the value stays pending, here and in the other reads, so the caller can
    // still read it another way or skip it.
    if (type_of(m_value).kind != Kind::Null) return std::unexpected(qorva_json::invalid_type(*this, "unit"));
    m_pending = false;
    return {};
}

qorva_json::Result<bool> YamlSource::read_bool() {
    if (auto s = expect_pending(); !s) return std::unexpected(std::move(s.error()));
    const Typed t = type_of(m_value);
    if (t.kind != Kind::Bool) return std::unexpected(qorva_json::invalid_type(*this, "a boolean"));
    m_pending = false;
    return t.boolean;
}

qorva_json::Result<Number> YamlSource::read_number() {
    if (auto s = expect_pending(); !s) return std::unexpected(std::move(s.error()));
    const Typed t = type_of(m_value);
    if (t.kind != Kind::Number) return std::unexpected(qorva_json::invalid_type(*this, "a number"));
    m_pending = false;
    return t.number;
}

// The view points into the document's own text rather than a copy. Nothing is converted: an
// unquoted 1.0 is a number and is refused here.
qorva_json::Result<std::string_view> YamlSource::read_string() {
    if (auto s = expect_pending(); !s) return std::unexpected(std::move(s.error()));
    if (type_of(m_value).kind != Kind::String) return std::unexpected(qorva_json::invalid_type(*this, "a string"));
    m_pending = false;
    return std::string_view(m_value.Scalar());
}

qorva_json::Status YamlSource::begin_object() {
    if (auto s = expect_pending(); !s) return s;
    if (!m_value.IsMap()) return std::unexpected(qorva_json::invalid_type(*this, "a map"));
    // Open maps and sequences count together towards the limit.
    if (m_frames.size() >= qorva_json::max_depth) {
        return std::unexpected(error(ReadError::Kind::Data, "recursion limit exceeded"));
    }
    // Through the const reference, begin() and end() return the const_iterator that Frame keeps.
    const YAML::Node& node = m_value;
    m_frames.push_back(Frame{node, true, node.begin(), node.end()});
    m_pending = false;
    return {};
}

qorva_json::Result<std::optional<std::string_view>> YamlSource::next_key() {
    if (m_frames.empty() || !m_frames.back().mapping) {
        return std::unexpected(error(ReadError::Kind::Data, "not inside a map"));
    }
    Frame& f = m_frames.back();
    // A value the caller left unread is passed over, since the frame's iterator has already moved
    // beyond it.
    m_pending = false;
    if (f.next == f.end) {
        // Errors raised after the end then point at the container. This must come before pop_back,
        // which destroys the frame f refers to.
        m_value.reset(f.node);
        m_frames.pop_back();
        return std::optional<std::string_view>();
    }
    const YAML::Node key = f.next->first;
    const YAML::Node value = f.next->second;
    ++f.next;
    if (!key.IsScalar()) {
        // error() takes its position from m_value, so the walk stands on the offending key.
        m_value.reset(key);
        m_pending = true;
        return std::unexpected(qorva_json::invalid_type(*this, "a string key"));
    }
    // The returned view refers to m_key and lasts until the next key is read, including one from a
    // nested map.
    m_key = key.Scalar();
    m_value.reset(value);
    m_pending = true;
    return std::optional<std::string_view>(m_key);
}

qorva_json::Status YamlSource::begin_array() {
    if (auto s = expect_pending(); !s) return s;
    if (!m_value.IsSequence()) return std::unexpected(qorva_json::invalid_type(*this, "a sequence"));
    if (m_frames.size() >= qorva_json::max_depth) {
        return std::unexpected(error(ReadError::Kind::Data, "recursion limit exceeded"));
    }
    const YAML::Node& node = m_value;
    m_frames.push_back(Frame{node, false, node.begin(), node.end()});
    m_pending = false;
    return {};
}

// For [a, b] it answers true, true, then false, with a and b pending in turn.
qorva_json::Result<bool> YamlSource::next_element() {
    if (m_frames.empty() || m_frames.back().mapping) {
        return std::unexpected(error(ReadError::Kind::Data, "not inside a sequence"));
    }
    Frame& f = m_frames.back();
    m_pending = false;
    if (f.next == f.end) {
        m_value.reset(f.node);
        m_frames.pop_back();
        return false;
    }
    m_value.reset(*f.next);
    ++f.next;
    m_pending = true;
    return true;
}

// No walk through the children is needed: they are entered only by a begin call, and the parent's
// iterator is already on the next sibling.
qorva_json::Status YamlSource::skip() {
    if (auto s = expect_pending(); !s) return s;
    m_pending = false;
    return {};
}

qorva_json::Status YamlSource::capture(qorva_json::Value& out) {
    if (auto s = expect_pending(); !s) return s;
    // Depth starts at 0 here, whatever number of frames is open.
    out = to_value(m_value, 0);
    m_pending = false;
    return {};
}

ReadError YamlSource::error(ReadError::Kind kind, std::string message) const {
    return ReadError(kind, std::move(message), position_of(m_value));
}

void YamlSource::locate(ReadError& error) const {
    // A position set closer to the fault is kept.
    if (!error.position()) error.set_position(position_of(m_value));
}

} // namespace quorvel_movu::frontmatter::detail
