// TOML documents: parsing with toml++, the rendering of errors, and the conversion of nodes to
// JSON values.

#include <qorva_config/toml/source.hpp>

#include "toml/internal.hpp"

#include <qorva_base/utf8.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <utility>

namespace qorva_config {

// TomlError -------------------------------------------------------------------------------------

TomlError::TomlError(Kind kind, std::string message, std::optional<Span> span, std::string key_path,
                     std::optional<std::string> document)
    : m_kind(kind), m_message(std::move(message)), m_span(span), m_key_path(std::move(key_path)),
      m_document(std::move(document)) {}

namespace {

/// Line (from 0) and column (from 0, in characters) of byte `index` of `text`; an index at the
/// end of the text counts as one column past the last character.
std::pair<std::size_t, std::size_t> translate_position(std::string_view text, std::size_t index) {
    // Handled first because size() - 1 below would wrap around on an empty text.
    if (text.empty()) return {0, index};
    const std::size_t safe = std::min(index, text.size() - 1);
    const std::size_t column_offset = index - safe;
    // The search starts one byte before `safe`, so a line feed at `safe` itself counts as part of
    // the line it ends. At safe = 0 it can still find byte 0, which is why the next check asks for
    // newline < safe.
    const std::size_t newline = text.rfind('\n', safe == 0 ? 0 : safe - 1);
    std::size_t line_start = 0;
    if (newline != std::string_view::npos && newline < safe) line_start = newline + 1;
    const std::size_t line =
        static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(line_start), '\n'));
    std::string_view upto = text.substr(line_start, safe - line_start + 1);
    // The slice includes the byte at `safe`, hence the - 1 for a column from 0. A slice that is
    // not valid UTF-8, which includes one that stops inside a character, is measured in bytes
    // instead.
    std::size_t column = qorva_base::is_valid_utf8(upto) ? qorva_base::code_point_count(upto) - 1
                                                         : safe - line_start;
    return {line, column + column_offset};
}

// Counts lines from 0 and returns a view into `text` without the line feed; a carriage return
// before it stays. A text with too few lines gives an empty view.
std::string_view nth_line(std::string_view text, std::size_t n) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t next = text.find('\n', start);
        if (next == std::string_view::npos) return {};
        start = next + 1;
    }
    std::size_t end = text.find('\n', start);
    return text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

} // namespace

// Needs both the span and the document, since the span holds only byte offsets. The result counts
// from 1, unlike translate_position.
std::optional<qorva_json::Position> TomlError::location() const {
    if (!m_span || !m_document) return std::nullopt;
    auto [line, column] = translate_position(*m_document, m_span->start);
    return qorva_json::Position{line + 1, column + 1};
}

// With a span and a document the message follows an excerpt of the line with carets under the
// span. Without them the key path, if there is one, is printed after the message as the only hint
// of the place.
std::string TomlError::display() const {
    std::string out;
    bool context = false;
    if (m_span && m_document) {
        context = true;
        const std::string_view text = *m_document;
        auto [line, column] = translate_position(text, m_span->start);
        const std::size_t line_number = line + 1;
        const std::string_view content = nth_line(text, line);
        const std::string gutter(fmt::formatted_size("{}", line_number) + 1, ' ');
        out += fmt::format("TOML parse error at line {}, column {}\n", line_number, column + 1);
        out += gutter;
        out += "|\n";
        out += fmt::format("{} | {}\n", line_number, content);
        out += gutter;
        out += '|';
        // One blank for the space after the bar and one for each character before the error, which
        // puts the caret right under column `column`.
        out.append(column + 1, ' ');
        out += '^';
        // The end is cut so that the carets never outnumber the bytes of the line, even for a span
        // over several lines. The first caret is already written, so a span from 10 to 14 adds
        // three more, and an empty span keeps just the one.
        const std::size_t marked_end = std::min(m_span->end, m_span->start + content.size());
        if (marked_end > m_span->start + 1) out.append(marked_end - m_span->start - 1, '^');
        out += '\n';
    }
    out += m_message;
    out += '\n';
    if (!context && !m_key_path.empty()) {
        out += "in `";
        out += m_key_path;
        out += "`\n";
    }
    return out;
}

// TomlDocument ----------------------------------------------------------------------------------

std::size_t TomlDocument::Impl::offset_of(std::size_t line, std::size_t column) const {
    if (line == 0 || line_starts.empty()) return 0;
    if (line > line_starts.size()) return text.size();
    const std::size_t start = line_starts[line - 1];
    // The row keeps its own line feed, so a column just after the last character still lands
    // inside the row.
    const std::size_t stop = line < line_starts.size() ? line_starts[line] : text.size();
    std::string_view row(text.data() + start, stop - start);
    const std::size_t chars = column == 0 ? 0 : column - 1;
    // Columns count characters while offsets count bytes. In the row "é = 1", column 3 is two
    // characters in, which is byte 3 because é takes two bytes. The minimum keeps a column that is
    // too large within its row.
    return start + std::min(qorva_base::byte_offset_of_code_point(row, chars), row.size());
}

// A node without a source position, such as one not made by the parser, has no span. A missing end
// gives an empty span, and an end before the start is raised to the start.
std::optional<TomlError::Span> TomlDocument::Impl::span_of(const toml::source_region& region) const {
    if (region.begin.line == 0) return std::nullopt;
    const std::size_t start = offset_of(region.begin.line, region.begin.column);
    std::size_t end = start;
    if (region.end.line != 0) end = std::max(start, offset_of(region.end.line, region.end.column));
    return TomlError::Span{start, end};
}

namespace {

// Both texts must match the wording of toml++ exactly. If it differs, the overflow goes
// unrecognised and the parser's own message is passed on.
constexpr std::string_view float_failure_prefix = "Error while parsing floating-point: '";
constexpr std::string_view float_failure_suffix = "' could not be interpreted as a value";

/// toml++ refuses a float literal too large for a double with a message of its own; such a
/// literal is reported as the overflow it is. Returns the literal when `description` is that
/// refusal of a literal whose exponent makes it overflow.
std::optional<std::string_view> overflowed_float_literal(std::string_view description) {
    if (!description.starts_with(float_failure_prefix) || !description.ends_with(float_failure_suffix)) {
        return std::nullopt;
    }
    std::string_view literal = description.substr(
        float_failure_prefix.size(),
        description.size() - float_failure_prefix.size() - float_failure_suffix.size());
    std::string digits;
    // std::from_chars knows neither the underscores TOML allows between digits nor a leading plus
    // sign, so both are taken out first: "+1_0e400" is tried as "10e400".
    for (char c : literal) {
        if (c != '_') digits += c;
    }
    std::string_view number = digits;
    if (number.starts_with('+')) number.remove_prefix(1);
    double value = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // Both conditions matter: the number must be out of range and must also have been read to its
    // last character, or the literal was refused for another reason.
    if (ec != std::errc::result_out_of_range || end != number.data() + number.size()) return std::nullopt;
    // Out of range either way: too large unless the exponent is negative.
    const std::size_t e = number.find_first_of("eE");
    // from_chars reports 1e999 and 1e-999 with the same error code, so only the sign after the "e"
    // tells them apart; the second is not an overflow.
    if (e != std::string_view::npos && e + 1 < number.size() && number[e + 1] == '-') return std::nullopt;
    // The view points into `description` and lasts only as long as that text. parse() merely tests
    // that there is one before it overwrites the message.
    return literal;
}

} // namespace

// The document owns its Impl through a unique_ptr, whose destruction needs the complete type; that
// is why the moves and the destructor are defaulted here. A moved-from document holds a null
// pointer, so none of the accessors below may be called on it.
TomlDocument::TomlDocument(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
TomlDocument::TomlDocument(TomlDocument&&) noexcept = default;
TomlDocument& TomlDocument::operator=(TomlDocument&&) noexcept = default;
TomlDocument::~TomlDocument() = default;

const std::string& TomlDocument::text() const { return m_impl->text; }

qorva_json::Value TomlDocument::to_value() const { return to_json_value(m_impl->root); }

// Looks only at a table directly under the root, and takes both names literally: a dot in them
// does not lead further down. False also when `table` names something other than a table.
bool TomlDocument::table_has_key(std::string_view table, std::string_view key) const {
    const toml::table* found = m_impl->root.get_as<toml::table>(table);
    return found != nullptr && found->contains(key);
}

// Walks down from the root one name at a time, and an empty list means the root itself. The line
// counts from 1 and is where the value begins; a missing table, a missing key or a node without a
// position gives nothing.
std::optional<std::size_t> TomlDocument::key_line(const std::vector<std::string_view>& tables,
                                                  std::string_view key) const {
    const toml::table* table = &m_impl->root;
    for (std::string_view name : tables) {
        table = table->get_as<toml::table>(name);
        if (table == nullptr) return std::nullopt;
    }
    const toml::node* value = table->get(key);
    if (value == nullptr || value->source().begin.line == 0) return std::nullopt;
    return static_cast<std::size_t>(value->source().begin.line);
}

std::expected<TomlDocument, TomlError> TomlDocument::parse(std::string_view text) {
    auto impl = std::make_unique<Impl>();
    impl->text.assign(text.data(), text.size());
    // Line n starts at line_starts[n - 1], so "a\nbc\n" gives 0, 2 and 5. The table has to be
    // complete before the parser runs, because offset_of needs it to place a syntax error.
    impl->line_starts.push_back(0);
    for (std::size_t i = 0; i < impl->text.size(); ++i) {
        if (impl->text[i] == '\n') impl->line_starts.push_back(i + 1);
    }
    // Parses the copy held by the Impl, so offsets refer to the text the document keeps. Failure
    // arrives as a result to be tested, a form toml++ offers only when it is built without
    // exceptions.
    toml::parse_result result = toml::parse(std::string_view(impl->text));
    if (!result) {
        const toml::parse_error& failure = result.error();
        const toml::source_position at = failure.source().begin;
        std::size_t start = impl->offset_of(at.line, at.column);
        std::size_t end = start;
        std::string message(failure.description());
        if (overflowed_float_literal(message)) {
            // toml++ stops just after the literal: point at the literal itself.
            end = start;
            // Steps back over every character a float literal can contain. For "x = 1e999" the
            // parser stops at byte 9 and the walk ends at the blank before byte 4, so the span is
            // 4 to 9.
            constexpr std::string_view literal_chars = "0123456789_eE+-.";
            while (start > 0 && literal_chars.find(impl->text[start - 1]) != std::string_view::npos) --start;
            message = "floating-point number overflowed";
        }
        // The error gets a copy of the whole text, since the Impl is destroyed on return and
        // display() still has to draw the line.
        return std::unexpected(TomlError(TomlError::Kind::Syntax, std::move(message),
                                         TomlError::Span{start, end}, std::string(), impl->text));
    }
    impl->root = std::move(result).table();
    return TomlDocument(std::move(impl));
}

// Nodes -----------------------------------------------------------------------------------------

namespace {

void append_date(std::string& out, const toml::date& d) {
    out += fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

void append_time(std::string& out, const toml::time& t) {
    out += fmt::format("{:02}:{:02}:{:02}", t.hour, t.minute, t.second);
    if (t.nanosecond != 0) {
        // Padded to nine digits before the trailing zeros go, so that the leading ones survive:
        // 1000000 ns becomes "001000000" and then ".001". The value is not zero, so at least one
        // digit remains.
        std::string fraction = fmt::format("{:09}", t.nanosecond);
        while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
        out += '.';
        out += fraction;
    }
}

} // namespace

// Writes a date, a time or a date-time in TOML's own notation. A node of another type gives an
// empty string.
std::string datetime_text(const toml::node& node) {
    std::string out;
    if (const auto* d = node.as_date()) {
        append_date(out, d->get());
    } else if (const auto* t = node.as_time()) {
        append_time(out, t->get());
    } else if (const auto* dt = node.as_date_time()) {
        const toml::date_time& v = dt->get();
        append_date(out, v.date);
        out += 'T';
        append_time(out, v.time);
        // A date-time without an offset is a local one and gets no suffix, which keeps it distinct
        // from UTC with its "Z".
        if (v.offset) {
            const int minutes = v.offset->minutes;
            if (minutes == 0) {
                out += 'Z';
            } else {
                // The sign is split off first, because / and % would each carry it: -330 minutes
                // has to become "-05:30".
                const int magnitude = minutes < 0 ? -minutes : minutes;
                out += fmt::format("{}{:02}:{:02}", minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
            }
        }
    }
    return out;
}

// Recurses through tables and arrays, so the result shares nothing with the node tree. Positions
// and comments are not carried over.
qorva_json::Value to_json_value(const toml::node& node) {
    switch (node.type()) {
    case toml::node_type::table: {
        qorva_json::Value out = qorva_json::Value::object();
        for (const auto& [key, value] : *node.as_table()) out[std::string(key.str())] = to_json_value(value);
        return out;
    }
    case toml::node_type::array: {
        qorva_json::Value out = qorva_json::Value::array();
        for (const auto& value : *node.as_array()) out.push_back(to_json_value(value));
        return out;
    }
    case toml::node_type::string: return qorva_json::Value(node.as_string()->get());
    case toml::node_type::integer: return qorva_json::Value(node.as_integer()->get());
    case toml::node_type::floating_point: return qorva_json::Value(node.as_floating_point()->get());
    case toml::node_type::boolean: return qorva_json::Value(node.as_boolean()->get());
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time: {
        // JSON has no date type, so the text is wrapped in an object with the single key
        // `datetime_key`; a bare string could not be told from a TOML string with the same
        // content.
        qorva_json::Value out = qorva_json::Value::object();
        out[std::string(datetime_key)] = datetime_text(node);
        return out;
    }
    case toml::node_type::none: break;
    }
    return qorva_json::Value();
}

} // namespace qorva_config
