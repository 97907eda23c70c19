// Walking an already parsed Value, and reading back what was kept aside, as Sources.

#include <qorva_json/source.hpp>

#include <qorva_json/reader.hpp>
#include <qorva_json/record.hpp>

#include <nlohmann/json.hpp>

namespace qorva_json {

namespace {
// A Value has no text to point into, so these errors are made without a position.
ReadError bare(std::string message) { return ReadError(ReadError::Kind::Data, std::move(message)); }
} // namespace

// The general way to set a value aside: copy it into a Value of its own. value points at that copy
// and owned keeps it alive, so the buffer does not depend on the source. The pointer is read
// before the shared_ptr is moved away.
Status Source::keep(Buffered& out) {
    auto value = std::make_shared<Value>();
    if (auto s = capture(*value); !s) return s;
    out.text = {};
    out.value = value.get();
    out.owned = std::move(value);
    return {};
}

// ValueSource ------------------------------------------------------------------------------------

struct ValueSource::Frame {
    // Selects the fields in use: the two iterators for an object, array and index for an array.
    // All of them refer into the walked Value, which must not change during the walk.
    bool object = true;
    Value::object_t::const_iterator member{};
    Value::object_t::const_iterator members_end{};
    const Value::array_t* array = nullptr;
    std::size_t index = 0;
};

// The root is borrowed and must outlive the source. m_pending says that m_value has been announced
// but not yet consumed; it starts true because the root itself is the first value to read.
ValueSource::ValueSource(const Value& root) : m_value(&root), m_pending(true) {}
// Frame is complete only from its definition above, so the members that destroy or move frames are
// defined here.
ValueSource::~ValueSource() = default;
ValueSource::ValueSource(ValueSource&&) noexcept = default;
ValueSource& ValueSource::operator=(ValueSource&&) noexcept = default;

// Guards against reading twice, or reading inside a container before next_key or next_element has
// selected a value.
Status ValueSource::expect_pending() const {
    if (!m_pending) return std::unexpected(bare("no value to read here"));
    return {};
}

Result<Kind> ValueSource::peek() {
    if (!m_pending) return std::unexpected(bare("no value to read here"));
    switch (m_value->type()) {
    case Value::value_t::null:
    // A discarded value, the library's marker for a failed parse, is treated as null here and in
    // read_null.
    case Value::value_t::discarded: return Kind::Null;
    case Value::value_t::boolean: return Kind::Bool;
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return Kind::Number;
    case Value::value_t::string: return Kind::String;
    case Value::value_t::array:
    case Value::value_t::binary: return Kind::Array;
    case Value::value_t::object: return Kind::Object;
    }
    return Kind::Null;
}

Status ValueSource::read_null() {
    if (auto s = expect_pending(); !s) return s;
    if (m_value->is_null() || m_value->is_discarded()) {
        // Cleared only on success, so after a type mismatch the same value can still be read as
        // another type. The other read calls do the same.
        m_pending = false;
        return {};
    }
    return std::unexpected(invalid_type(*this, "unit"));
}

Result<bool> ValueSource::read_bool() {
    if (auto s = expect_pending(); !s) return std::unexpected(std::move(s.error()));
    if (m_value->is_boolean()) {
        m_pending = false;
        return m_value->get<bool>();
    }
    return std::unexpected(invalid_type(*this, "a boolean"));
}

Result<Number> ValueSource::read_number() {
    if (auto s = expect_pending(); !s) return std::unexpected(std::move(s.error()));
    switch (m_value->type()) {
    case Value::value_t::number_unsigned: m_pending = false; return Number::from_unsigned(m_value->get<std::uint64_t>());
    case Value::value_t::number_integer: {
        m_pending = false;
        auto i = m_value->get<std::int64_t>();
        // A non-negative integer is reported as unsigned even when it is stored as signed, so 5
        // looks the same here as when it is read from text.
        if (i >= 0) return Number::from_unsigned(static_cast<std::uint64_t>(i));
        return Number::from_signed(i);
    }
    case Value::value_t::number_float: m_pending = false; return Number::from_float(m_value->get<double>());
    default: return std::unexpected(invalid_type(*this, "a number"));
    }
}

Result<std::string_view> ValueSource::read_string() {
    if (auto s = expect_pending(); !s) return std::unexpected(std::move(s.error()));
    if (m_value->is_string()) {
        m_pending = false;
        // The view points into the Value's own string and holds as long as that string is
        // unchanged, however many reads follow.
        return std::string_view(m_value->get_ref<const std::string&>());
    }
    return std::unexpected(invalid_type(*this, "a string"));
}

Status ValueSource::begin_object() {
    if (auto s = expect_pending(); !s) return s;
    if (!m_value->is_object()) return std::unexpected(invalid_type(*this, "a map"));
    // The same limit as for text. The open containers are kept in m_frames, one for each level, so
    // its size is the depth.
    if (m_frames.size() >= max_depth) return std::unexpected(bare("recursion limit exceeded"));
    const auto& object = m_value->get_ref<const Value::object_t&>();
    Frame f;
    f.object = true;
    f.member = object.begin();
    f.members_end = object.end();
    m_frames.push_back(f);
    // The object itself is consumed by opening it; nothing can be read until next_key selects a
    // member.
    m_pending = false;
    return {};
}

Result<std::optional<std::string_view>> ValueSource::next_key() {
    if (m_frames.empty() || !m_frames.back().object) return std::unexpected(bare("not inside an object"));
    Frame& f = m_frames.back();
    // A value that was announced but never read is simply passed over, since moving on only means
    // advancing the iterator.
    m_pending = false;
    if (f.member == f.members_end) {
        // The enclosing container becomes the current frame again, and its next member is found
        // from the iterator or index kept there. f must not be used after this.
        m_frames.pop_back();
        return std::optional<std::string_view>();
    }
    std::string_view key = f.member->first;
    // The iterator is advanced only after the key and the value's address are taken. Both stay
    // valid, because map nodes do not move.
    m_value = &f.member->second;
    ++f.member;
    m_pending = true;
    return std::optional<std::string_view>(key);
}

Status ValueSource::begin_array() {
    if (auto s = expect_pending(); !s) return s;
    if (!m_value->is_array()) return std::unexpected(invalid_type(*this, "a sequence"));
    if (m_frames.size() >= max_depth) return std::unexpected(bare("recursion limit exceeded"));
    Frame f;
    f.object = false;
    f.array = &m_value->get_ref<const Value::array_t&>();
    m_frames.push_back(f);
    m_pending = false;
    return {};
}

Result<bool> ValueSource::next_element() {
    if (m_frames.empty() || m_frames.back().object) return std::unexpected(bare("not inside an array"));
    Frame& f = m_frames.back();
    m_pending = false;
    // An empty array ends on the first call. With two elements, index goes 0, 1, 2 and the third
    // call closes the frame.
    if (f.index == f.array->size()) {
        m_frames.pop_back();
        return false;
    }
    m_value = &(*f.array)[f.index++];
    m_pending = true;
    return true;
}

Status ValueSource::skip() {
    if (auto s = expect_pending(); !s) return s;
    // The value is already parsed, so nothing below it is visited, however large it is.
    m_pending = false;
    return {};
}

Status ValueSource::capture(Value& out) {
    if (auto s = expect_pending(); !s) return s;
    // A deep copy, so out is independent of the walked tree. keep below avoids that cost.
    out = *m_value;
    m_pending = false;
    return {};
}

Status ValueSource::keep(Buffered& out) {
    if (auto s = expect_pending(); !s) return s;
    out.text = {};
    // Only the address is stored, so the walked Value must outlive the buffer. Resetting owned
    // releases whatever the buffer held before.
    out.value = m_value;
    out.owned.reset();
    m_pending = false;
    return {};
}

ReadError ValueSource::error(ReadError::Kind kind, std::string message) const {
    return ReadError(kind, std::move(message));
}

// There is no text offset to add, so the error stays without a position.
void ValueSource::locate(ReadError&) const {}

// BufferSource -----------------------------------------------------------------------------------

struct BufferSource::Inner {
    // open fills one of the two and points current at it. A leftover in the other does no harm,
    // since reads go through current alone.
    std::optional<TextSource> text;
    std::optional<ValueSource> value;
    Source* current = nullptr;
};

// Inner lives on the heap so that current, which points into it, stays valid when the BufferSource
// is moved, as happens when the factory functions below return.
BufferSource::BufferSource() : m_inner(std::make_unique<Inner>()) {}
BufferSource::~BufferSource() = default;
BufferSource::BufferSource(BufferSource&&) noexcept = default;

// The members are borrowed and are opened one at a time by next_key, so they must stay alive and
// unchanged while the source is in use.
BufferSource BufferSource::of_members(const Members& members) {
    BufferSource s;
    s.m_root = Root::Members;
    s.m_members = &members;
    return s;
}

BufferSource BufferSource::of_elements(const Elements& elements) {
    BufferSource s;
    s.m_root = Root::Elements;
    s.m_elements = &elements;
    return s;
}

BufferSource BufferSource::of_value(const Buffered& value) {
    BufferSource s;
    s.m_root = Root::Single;
    // Opened at once, so there is no container of its own to begin. Once the value is consumed
    // nothing is left to read.
    s.open(value);
    return s;
}

void BufferSource::open(const Buffered& value) {
    // The pointer decides: a set one means a parsed Value, a null one means a slice of text to be
    // scanned now.
    if (value.value != nullptr) {
        m_inner->value.emplace(*value.value);
        m_inner->current = &*m_inner->value;
    } else {
        // emplace destroys the TextSource of the previous text buffer along with its scratch, so a
        // string view with escapes from that buffer ends here.
        m_inner->text.emplace(value.text);
        m_inner->current = &*m_inner->text;
    }
    m_inner_active = true;
    // Active at depth 0 means that a whole buffered value is waiting; above 0 the reads are inside
    // one of its containers.
    m_inner_depth = 0;
}

Source* BufferSource::inner_for_value() { return m_inner_active ? m_inner->current : nullptr; }

void BufferSource::after_scalar() {
    // A scalar at depth 0 was the whole buffered value. Take a member holding [1,2]: begin_array
    // makes the depth 1, both numbers leave the inner source active, and the end of the array
    // brings the depth back to 0 and hands control to the root.
    if (m_inner_depth == 0) m_inner_active = false;
}

namespace {
/// What comes out of the inner source: positions there are relative to a slice, so drop them.
template <class R>
R unplaced(R result) {
    if (!result) result.error().clear_position();
    return result;
}
} // namespace

Result<Kind> BufferSource::peek() {
    if (Source* in = inner_for_value()) return unplaced(in->peek());
    if (m_root_begun || m_root == Root::Single) return std::unexpected(bare("no value to read here"));
    // The root container has no Value or text behind it, so its kind follows from how the source
    // was made.
    return m_root == Root::Members ? Kind::Object : Kind::Array;
}

Status BufferSource::read_null() {
    if (Source* in = inner_for_value()) {
        auto r = unplaced(in->read_null());
        // Only a successful read finishes the value; after a mismatch it can still be tried as
        // another type.
        if (r) after_scalar();
        return r;
    }
    return std::unexpected(invalid_type(*this, "unit"));
}

Result<bool> BufferSource::read_bool() {
    if (Source* in = inner_for_value()) {
        auto r = unplaced(in->read_bool());
        if (r) after_scalar();
        return r;
    }
    return std::unexpected(invalid_type(*this, "a boolean"));
}

Result<Number> BufferSource::read_number() {
    if (Source* in = inner_for_value()) {
        auto r = unplaced(in->read_number());
        if (r) after_scalar();
        return r;
    }
    return std::unexpected(invalid_type(*this, "a number"));
}

Result<std::string_view> BufferSource::read_string() {
    if (Source* in = inner_for_value()) {
        auto r = unplaced(in->read_string());
        if (r) after_scalar();
        return r;
    }
    return std::unexpected(invalid_type(*this, "a string"));
}

Status BufferSource::begin_object() {
    if (Source* in = inner_for_value()) {
        auto r = unplaced(in->begin_object());
        // Counted only when the inner source really entered, so that the depth matches its open
        // containers.
        if (r) ++m_inner_depth;
        return r;
    }
    if (m_root != Root::Members || m_root_begun) return std::unexpected(invalid_type(*this, "a map"));
    // The root can be begun once. From here on next_key serves its members.
    m_root_begun = true;
    return {};
}

Result<std::optional<std::string_view>> BufferSource::next_key() {
    // Depth 0 goes to the root even while a buffered value is still unread; that value is then
    // dropped when the next member is opened.
    if (m_inner_active && m_inner_depth > 0) {
        auto r = unplaced(m_inner->current->next_key());
        // The order of the tests matters: the depth drops only when the call succeeded and
        // reported the end of a container, and at 0 the buffered value is complete.
        if (r && !*r && --m_inner_depth == 0) m_inner_active = false;
        return r;
    }
    if (m_root != Root::Members || !m_root_begun) return std::unexpected(bare("not inside an object"));
    // The index stays at the end, so a further call gives nullopt again.
    if (m_index == m_members->size()) return std::optional<std::string_view>();
    const auto& member = (*m_members)[m_index++];
    // From here the member's value is read through the inner source, while the key view points
    // into the member itself.
    open(member.second);
    return std::optional<std::string_view>(std::string_view(member.first));
}

Status BufferSource::begin_array() {
    if (Source* in = inner_for_value()) {
        auto r = unplaced(in->begin_array());
        if (r) ++m_inner_depth;
        return r;
    }
    if (m_root != Root::Elements || m_root_begun) return std::unexpected(invalid_type(*this, "a sequence"));
    m_root_begun = true;
    return {};
}

Result<bool> BufferSource::next_element() {
    if (m_inner_active && m_inner_depth > 0) {
        auto r = unplaced(m_inner->current->next_element());
        if (r && !*r && --m_inner_depth == 0) m_inner_active = false;
        return r;
    }
    if (m_root != Root::Elements || !m_root_begun) return std::unexpected(bare("not inside an array"));
    if (m_index == m_elements->size()) return false;
    // The index moves on at once, so an element that is never read is not offered again.
    open((*m_elements)[m_index++]);
    return true;
}

Status BufferSource::skip() {
    if (Source* in = inner_for_value()) {
        auto r = unplaced(in->skip());
        if (r) after_scalar();
        return r;
    }
    // With no inner value in view, the root itself is skipped: it is marked as begun and its index
    // is put at the end, so nothing in it is offered afterwards.
    m_root_begun = true;
    m_index = m_root == Root::Members ? m_members->size() : m_root == Root::Elements ? m_elements->size() : 0;
    return {};
}

Status BufferSource::capture(Value& out) {
    if (Source* in = inner_for_value()) {
        auto r = unplaced(in->capture(out));
        if (r) after_scalar();
        return r;
    }
    if (m_root_begun || m_root == Root::Single) return std::unexpected(bare("no value to read here"));
    if (m_root == Root::Members) {
        out = Value::object();
        // The root is walked with the same public calls a reader would use. next_key opens each
        // member, so the nested capture is served by the inner source and this branch does not
        // recurse further.
        if (auto s = begin_object(); !s) return s;
        for (;;) {
            auto key = next_key();
            if (!key) return std::unexpected(std::move(key.error()));
            if (!*key) return {};
            std::string name(**key);
            Value item;
            if (auto s = capture(item); !s) return s;
            // When a name is repeated, the later member replaces the earlier one, as parse_object
            // does for text.
            out[name] = std::move(item);
        }
    }
    out = Value::array();
    if (auto s = begin_array(); !s) return s;
    for (;;) {
        auto more = next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return {};
        Value item;
        if (auto s = capture(item); !s) return s;
        out.push_back(std::move(item));
    }
}

Status BufferSource::keep(Buffered& out) {
    if (Source* in = inner_for_value()) {
        // A nested value is set aside without a copy: the new buffer gets a slice or a pointer
        // into the same data, not into the inner source, so it survives the next open. That data
        // must still outlive it.
        auto r = unplaced(in->keep(out));
        if (r) after_scalar();
        return r;
    }
    // The root exists only as a list of buffers, so it has to be assembled. The base version does
    // that through capture above and owns the result.
    return Source::keep(out);
}

ReadError BufferSource::error(ReadError::Kind kind, std::string message) const {
    return ReadError(kind, std::move(message));
}

// Positions inside a buffer would be relative to its slice, so none is added here.
void BufferSource::locate(ReadError&) const {}

} // namespace qorva_json
