// The record framework's Source over a parsed TOML tree.
//
// The source keeps the value to be read next (`pending`) and the value read or finished last
// (`last`); an error concerns the pending value when there is one, else the last. Every open
// table and array is a frame; the key path of a value is the current key of every open table
// above it, so it is complete the moment an error is made, and locate() only has to fill in
// errors made elsewhere (by a buffered read over captured values).

#include <qorva_config/toml/source.hpp>

#include "toml/internal.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

namespace qorva_config {

namespace {

using qorva_json::Kind;
using qorva_json::Number;
using qorva_json::ReadError;
using qorva_json::Result;
using qorva_json::Status;

// A value to read. `node` points into the document's tree, so the document must outlive the source
// and the string views it hands out.
struct Item {
    const toml::node* node = nullptr;
    /// The text inside a date-time presented as a table.
    bool datetime_text = false;
};

// An open table, array or date-time; `type` decides which of the fields below count. The innermost
// one is at the back of State::frames.
struct Frame {
    enum class Type : std::uint8_t { Table, Array, Datetime };
    Type type = Type::Table;
    const toml::node* node = nullptr;
    // Table: its entries in the order they are handed out, the next one's index, the current
    // entry's key.
    std::vector<toml::table::const_iterator> entries;
    std::size_t next = 0;
    // Null until the first entry is handed out, so an error made right after begin_object() gets
    // the table's own path.
    const toml::key* key = nullptr;
    /// False for the one-entry table of an enumeration: its key names the variant and is no
    /// part of any key path.
    bool named = true;
    // Array.
    std::size_t index = 0;
    // Datetime: its one member has been handed out.
    bool started = false;
};

bool is_datetime(const toml::node& node) {
    return node.is_date() || node.is_time() || node.is_date_time();
}

/// The table's entries in byte order of their keys (toml++'s own order), or in the order their
/// keys stand in the document.
std::vector<toml::table::const_iterator> entries_of(const toml::table& table, TomlKeyOrder order) {
    std::vector<toml::table::const_iterator> entries;
    entries.reserve(table.size());
    for (auto it = table.cbegin(); it != table.cend(); ++it) entries.push_back(it);
    if (order == TomlKeyOrder::Document) {
        std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
            const auto& x = a->first.source().begin;
            const auto& y = b->first.source().begin;
            return std::pair(x.line, x.column) < std::pair(y.line, y.column);
        });
    }
    return entries;
}

} // namespace

struct TomlSource::State {
    const TomlDocument::Impl* document = nullptr;
    TomlKeyOrder order = TomlKeyOrder::Sorted;
    std::optional<Item> pending;
    Item last;
    std::vector<Frame> frames;
    // Backs the view that read_string() returns for a date-time, whose text is built on demand;
    // the next date-time read overwrites it.
    std::string scratch;
    /// The byte span of every position given to an error, for the rendering of the error.
    mutable std::map<std::pair<std::uint64_t, std::uint64_t>, TomlError::Span> spans;

    // A consumed value is still in `last`, so a caller that reads a number and then rejects it
    // gets that number's position.
    [[nodiscard]] const Item& current() const { return pending ? *pending : last; }

    // With `port` current in a table inside the array `servers` the result is "servers.port":
    // array frames add no index. A container's key stays current in its parent after the
    // container's own frame is popped, so errors about a finished container still name it.
    [[nodiscard]] std::string path() const {
        std::string out;
        for (const Frame& f : frames) {
            std::string_view segment;
            if (f.type == Frame::Type::Table && f.named && f.key != nullptr) {
                segment = f.key->str();
            } else if (f.type == Frame::Type::Datetime && f.started) {
                segment = datetime_key;
            } else {
                continue;
            }
            if (!out.empty()) out += '.';
            out += segment;
        }
        return out;
    }

    /// Positions `error` at `region` (when toml++ knows it) and remembers its span.
    void place(ReadError& error, const toml::source_region& region) const {
        if (region.begin.line == 0) return;
        qorva_json::Position at{region.begin.line, region.begin.column};
        error.set_position(at);
        // toml_error() gets only the error and looks the span up by its position. Of two regions
        // with the same start, the one placed last wins.
        if (auto span = document->span_of(region)) spans[{at.line, at.column}] = *span;
    }

    [[nodiscard]] ReadError make(ReadError::Kind kind, std::string message) const {
        ReadError error(kind, std::move(message));
        const Item& item = current();
        if (item.node != nullptr) place(error, item.node->source());
        if (std::string p = path(); !p.empty()) error.prepend_path(p);
        return error;
    }

    [[nodiscard]] ReadError bare(std::string message) const {
        return make(ReadError::Kind::Data, std::move(message));
    }

    // The typed reads call this only once the type has matched, so after a mismatch the value is
    // still pending and the error points at it.
    void consume() {
        if (pending) last = *pending;
        pending.reset();
    }
};

TomlSource::TomlSource(const TomlDocument& document, TomlKeyOrder order)
    : m_state(std::make_unique<State>()) {
    m_state->document = document.m_impl.get();
    m_state->order = order;
    // The root table is itself the first value to read; until it is opened, errors point at it
    // with an empty path.
    m_state->pending = Item{&document.m_impl->root, false};
    m_state->last = *m_state->pending;
}

TomlSource::~TomlSource() = default;

// Looks without consuming. A date-time shows as Object first, and its text as String once
// next_key() has handed out the one member.
Result<Kind> TomlSource::peek() {
    State& s = *m_state;
    if (!s.pending) return std::unexpected(s.bare("no value to read here"));
    if (s.pending->datetime_text) return Kind::String;
    switch (s.pending->node->type()) {
    case toml::node_type::table: return Kind::Object;
    case toml::node_type::array: return Kind::Array;
    case toml::node_type::string: return Kind::String;
    case toml::node_type::integer:
    case toml::node_type::floating_point: return Kind::Number;
    case toml::node_type::boolean: return Kind::Bool;
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time: return Kind::Object;
    case toml::node_type::none: break;
    }
    return Kind::Null;
}

Status TomlSource::read_null() {
    if (!m_state->pending) return std::unexpected(m_state->bare("no value to read here"));
    // TOML has no null, so this fails whatever value is pending and leaves it in place.
    return std::unexpected(qorva_json::invalid_type(*this, "unit"));
}

Result<bool> TomlSource::read_bool() {
    State& s = *m_state;
    if (!s.pending) return std::unexpected(s.bare("no value to read here"));
    if (!s.pending->datetime_text) {
        if (const auto* b = s.pending->node->as_boolean()) {
            // `b` points into the document's tree, not into `pending`, so it is still valid after
            // this call clears `pending`.
            s.consume();
            return b->get();
        }
    }
    return std::unexpected(qorva_json::invalid_type(*this, "a boolean"));
}

Result<Number> TomlSource::read_number() {
    State& s = *m_state;
    if (!s.pending) return std::unexpected(s.bare("no value to read here"));
    if (!s.pending->datetime_text) {
        if (const auto* i = s.pending->node->as_integer()) {
            s.consume();
            const std::int64_t v = i->get();
            // Zero and above go out as unsigned, the rest as signed: 5 becomes unsigned 5, -3
            // signed -3. The check makes the cast lossless.
            if (v >= 0) return Number::from_unsigned(static_cast<std::uint64_t>(v));
            return Number::from_signed(v);
        }
        if (const auto* f = s.pending->node->as_floating_point()) {
            s.consume();
            return Number::from_float(f->get());
        }
    }
    return std::unexpected(qorva_json::invalid_type(*this, "a number"));
}

Result<std::string_view> TomlSource::read_string() {
    State& s = *m_state;
    if (!s.pending) return std::unexpected(s.bare("no value to read here"));
    if (s.pending->datetime_text) {
        // The text must be built before consume(), which clears `pending`.
        s.scratch = datetime_text(*s.pending->node);
        s.consume();
        return std::string_view(s.scratch);
    }
    if (const auto* str = s.pending->node->as_string()) {
        s.consume();
        // No copy is made: the view refers to the string in the tree and lasts as long as the
        // document.
        return std::string_view(str->get());
    }
    return std::unexpected(qorva_json::invalid_type(*this, "a string"));
}

Status TomlSource::begin_object() {
    State& s = *m_state;
    if (!s.pending) return std::unexpected(s.bare("no value to read here"));
    const toml::node* node = s.pending->node;
    if (!s.pending->datetime_text) {
        if (const auto* table = node->as_table()) {
            Frame f;
            f.type = Frame::Type::Table;
            f.node = node;
            f.entries = entries_of(*table, s.order);
            // The table becomes `last` and nothing is pending until next_key() hands out an entry.
            s.consume();
            s.frames.push_back(std::move(f));
            return {};
        }
        // A date-time has no entries to list; next_key() hands out datetime_key once, with this
        // same node marked as text, and then ends the frame.
        if (is_datetime(*node)) {
            Frame f;
            f.type = Frame::Type::Datetime;
            f.node = node;
            s.consume();
            s.frames.push_back(f);
            return {};
        }
    }
    return std::unexpected(qorva_json::invalid_type(*this, "a map"));
}

// Works on the innermost frame, so a nested table or array that was opened must be read to its end
// before the outer table can go on. An empty optional means the end; the frame is closed by then,
// and a further call would concern the enclosing one.
Result<std::optional<std::string_view>> TomlSource::next_key() {
    State& s = *m_state;
    if (s.frames.empty() || s.frames.back().type == Frame::Type::Array) {
        return std::unexpected(s.bare("not inside a table"));
    }
    // A value the caller left unread is dropped here without an error.
    s.pending.reset();
    Frame& f = s.frames.back();
    if (f.type == Frame::Type::Datetime) {
        if (!f.started) {
            f.started = true;
            s.pending = Item{f.node, true};
            return std::optional<std::string_view>(datetime_key);
        }
    } else if (f.next < f.entries.size()) {
        // With two entries `next` goes from 0 to 1 to 2, and the third call falls through to the
        // end of the table.
        const auto entry = f.entries[f.next++];
        f.key = &entry->first;
        s.pending = Item{&entry->second, false};
        return std::optional<std::string_view>(f.key->str());
    }
    // Set before pop_back() destroys `f`. An error raised next, such as one for a missing field,
    // then points at the finished table.
    s.last = Item{f.node, false};
    s.frames.pop_back();
    return std::optional<std::string_view>();
}

Status TomlSource::begin_array() {
    State& s = *m_state;
    if (!s.pending) return std::unexpected(s.bare("no value to read here"));
    if (!s.pending->datetime_text && s.pending->node->is_array()) {
        Frame f;
        f.type = Frame::Type::Array;
        f.node = s.pending->node;
        s.consume();
        s.frames.push_back(f);
        return {};
    }
    return std::unexpected(qorva_json::invalid_type(*this, "a sequence"));
}

Result<bool> TomlSource::next_element() {
    State& s = *m_state;
    if (s.frames.empty() || s.frames.back().type != Frame::Type::Array) {
        return std::unexpected(s.bare("not inside an array"));
    }
    s.pending.reset();
    Frame& f = s.frames.back();
    // begin_array() opens Array frames for array nodes only, so as_array() cannot be null here.
    const toml::array& array = *f.node->as_array();
    if (f.index < array.size()) {
        s.pending = Item{array.get(f.index), false};
        ++f.index;
        return true;
    }
    s.last = Item{f.node, false};
    s.frames.pop_back();
    return false;
}

Status TomlSource::skip() {
    State& s = *m_state;
    if (!s.pending) return std::unexpected(s.bare("no value to read here"));
    // No frame has been opened for a pending table or array, so its whole subtree is passed over
    // at once.
    s.consume();
    return {};
}

Status TomlSource::capture(qorva_json::Value& out) {
    State& s = *m_state;
    if (!s.pending) return std::unexpected(s.bare("no value to read here"));
    if (s.pending->datetime_text) {
        // Inside an opened date-time only the text is left, hence a plain string; a date-time
        // captured whole takes the other branch and becomes an object.
        out = qorva_json::Value(datetime_text(*s.pending->node));
    } else {
        out = to_json_value(*s.pending->node);
    }
    s.consume();
    return {};
}

ReadError TomlSource::error(ReadError::Kind kind, std::string message) const {
    return m_state->make(kind, std::move(message));
}

void TomlSource::locate(ReadError& error) const {
    // Errors from make() that have a position also have their path already; going on would prepend
    // it a second time.
    if (error.position()) return;
    const State& s = *m_state;
    const Item& item = s.current();
    if (item.node != nullptr) s.place(error, item.node->source());
    if (std::string p = s.path(); !p.empty()) error.prepend_path(p);
}

// Enumerations ----------------------------------------------------------------------------------

Result<TomlSource::VariantName> TomlSource::begin_variant() {
    // A string names a variant and opens no frame, so end_variant() must not follow it. A
    // one-entry table names it by its key and leaves the value pending; the flag in the result is
    // then true, and the caller closes the table with end_variant() or end_unit_variant().
    State& s = *m_state;
    if (!s.pending) return std::unexpected(s.bare("no value to read here"));
    if (!s.pending->datetime_text) {
        const toml::node* node = s.pending->node;
        if (const auto* str = node->as_string()) {
            s.consume();
            return VariantName{std::string_view(str->get()), false};
        }
        if (const auto* table = node->as_table()) {
            // Both size checks come before consume(), so the error points at the table itself.
            if (table->empty()) return std::unexpected(s.bare("wanted exactly 1 element, found 0 elements"));
            if (table->size() > 1) {
                return std::unexpected(s.bare("wanted exactly 1 element, more than 1 element"));
            }
            Frame f;
            f.type = Frame::Type::Table;
            f.node = node;
            f.named = false;
            f.entries = entries_of(*table, s.order);
            // `next` becomes 1, the size of `entries`, so the next_key() call in end_variant()
            // finds the end and closes the frame.
            const auto entry = f.entries[f.next++];
            f.key = &entry->first;
            s.consume();
            // Has to follow consume(), which would clear it.
            s.pending = Item{&entry->second, false};
            s.frames.push_back(std::move(f));
            return VariantName{s.frames.back().key->str(), true};
        }
    }
    return std::unexpected(s.bare("wanted string or table"));
}

// Closes a variant without data that was written as a table: `{ Name = {} }` and `{ Name = [] }`
// pass, `{ Name = 1 }` fails with "expected table, found integer".
Status TomlSource::end_unit_variant() {
    State& s = *m_state;
    if (!s.pending) return std::unexpected(s.bare("no value to read here"));
    const toml::node& value = *s.pending->node;
    if (const auto* table = value.as_table()) {
        if (!table->empty()) return std::unexpected(s.bare("expected empty table"));
    } else if (const auto* array = value.as_array()) {
        if (!array->empty()) return std::unexpected(s.bare("expected empty array"));
    } else {
        return std::unexpected(s.bare("expected table, found " + std::string(next_type_name())));
    }
    s.consume();
    return end_variant();
}

Status TomlSource::end_variant() {
    State& s = *m_state;
    // Only begin_variant() makes unnamed frames, so this catches a call with no variant open or
    // with an ordinary table or array inside it unfinished.
    if (s.frames.empty() || s.frames.back().named || s.frames.back().type != Frame::Type::Table) {
        return std::unexpected(s.bare("not inside a variant table"));
    }
    auto end = next_key();
    if (!end) return std::unexpected(std::move(end.error()));
    return {};
}

// Moves an error from the value to the key that names the variant. It needs the variant's frame,
// so it has to be called before end_variant(); without such a frame innermost it does nothing.
void TomlSource::position_at_variant_key(ReadError& error) const {
    const State& s = *m_state;
    if (s.frames.empty() || s.frames.back().named || s.frames.back().key == nullptr) return;
    s.place(error, s.frames.back().key->source());
}

// Consumes nothing and lists the keys in the order next_key() will use. An empty table gives an
// empty list, anything but a table gives nullopt.
std::optional<std::vector<std::string_view>> TomlSource::next_table_keys() const {
    const State& s = *m_state;
    if (!s.pending || s.pending->datetime_text) return std::nullopt;
    const auto* table = s.pending->node->as_table();
    if (table == nullptr) return std::nullopt;
    std::vector<std::string_view> keys;
    keys.reserve(table->size());
    for (const auto& entry : entries_of(*table, s.order)) keys.push_back(entry->first.str());
    return keys;
}

ReadError TomlSource::error_at_next_key(std::string_view key, std::string message) const {
    const State& s = *m_state;
    // Positioned at the pending value first; that position stays when `key` is not found. The path
    // is not extended by `key`.
    ReadError error = s.make(ReadError::Kind::Data, std::move(message));
    if (s.pending && !s.pending->datetime_text) {
        if (const auto* table = s.pending->node->as_table()) {
            for (const auto& [k, value] : *table) {
                if (k.str() == key) s.place(error, k.source());
            }
        }
    }
    return error;
}

// peek() answers Object for tables and date-times alike; this tells them apart. The text inside an
// opened date-time does not count.
bool TomlSource::next_is_datetime() const {
    const State& s = *m_state;
    return s.pending && !s.pending->datetime_text && is_datetime(*s.pending->node);
}

// TOML's own type names for messages, finer than peek(): integers and floats are kept apart.
std::string_view TomlSource::next_type_name() const {
    const State& s = *m_state;
    if (!s.pending) return "none";
    if (s.pending->datetime_text) return "string";
    switch (s.pending->node->type()) {
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time: return "datetime";
    case toml::node_type::none: break;
    }
    return "none";
}

TomlError TomlSource::toml_error(const ReadError& error) const {
    const State& s = *m_state;
    std::optional<TomlError::Span> span;
    if (const auto& at = error.position()) {
        // `spans` holds only positions this source gave out, so an error belongs with the source
        // that made it. A position from elsewhere gets an empty span at its offset.
        if (auto found = s.spans.find({at->line, at->column}); found != s.spans.end()) {
            span = found->second;
        } else {
            const std::size_t start = s.document->offset_of(at->line, at->column);
            span = TomlError::Span{start, start};
        }
    }
    const auto kind = error.kind() == ReadError::Kind::Data ? TomlError::Kind::Data : TomlError::Kind::Syntax;
    return TomlError(kind, error.message(), span, error.path(), s.document->text);
}

} // namespace qorva_config
