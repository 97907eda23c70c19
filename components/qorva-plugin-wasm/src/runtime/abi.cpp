/*
 * Converts component values to and from the two forms a guest sees: bytes in its linear memory,
 * and flat lists of core values. alignment and size_of give the memory layout that load and store
 * walk recursively; flatten gives the core types that lift_flat and lower_flat follow. Strings and
 * lists tie the two paths together, since in both forms they are a pointer and a length, handled
 * by one shared pair of helpers. Writing them calls the context's realloc, so guest code can run
 * in the middle of a store or a lowering.
 */
#include "runtime/abi.hpp"

#include <qorva_base/utf8.hpp>

#include <algorithm>
#include <cstring>

namespace qorva_plugin_wasm::runtime {

namespace {

using core::ValueType;

// Rounds up to a multiple of align, which must not be zero: align_to(5, 4) is (5 + 3) / 4 * 4 = 8,
// and align_to(8, 4) stays 8.
std::uint32_t align_to(std::uint32_t value, std::uint32_t align) { return (value + align - 1) / align * align; }

// Discriminants count from 0, so 256 cases still fit one byte (0 to 255) and a 257th makes it two.
std::uint32_t discriminant_size(std::size_t cases) {
    if (cases <= 0x100) return 1;
    if (cases <= 0x10000) return 2;
    return 4;
}

// Cases of a variant-like type: variant, option (none, some) and result (ok, error).
std::vector<const ValType*> cases_of(const ValType& type) {
    // The position in the vector is the discriminant, and a null entry is a case without payload:
    // an option is {null, T} and an enum is all nulls. The pointers are borrowed from type, which
    // has to outlive the result. Kinds that are not variant-like give an empty vector.
    std::vector<const ValType*> cases;
    switch (type.kind) {
    case TypeKind::Variant:
        for (const auto& f : type.fields) cases.push_back(f.type.get());
        break;
    case TypeKind::Option:
        cases = {nullptr, type.element.get()};
        break;
    case TypeKind::Result:
        cases = {type.ok.get(), type.err.get()};
        break;
    case TypeKind::Enum:
        cases.assign(type.fields.size(), nullptr);
        break;
    default: break;
    }
    return cases;
}

// Starts at 1, so cases without payload ask for no more than the discriminant itself needs.
std::uint32_t max_case_alignment(const std::vector<const ValType*>& cases) {
    std::uint32_t a = 1;
    for (const ValType* c : cases) {
        if (c) a = std::max(a, alignment(*c));
    }
    return a;
}

// Up to 16 labels take one or two bytes, more take whole 4-byte words: 17 labels give 4 bytes, and
// 33 give 4 * ((33 + 31) / 32) = 8.
std::uint32_t flags_size(std::size_t n) {
    if (n == 0) return 0;
    if (n <= 8) return 1;
    if (n <= 16) return 2;
    return 4 * static_cast<std::uint32_t>((n + 31) / 32);
}

// Picks one core type that can carry the bits of either case in a shared slot. I32 and F32 meet in
// I32; any other pair of different types becomes I64, so F32 with F64 gives I64. lift_flat narrows
// the slot back to what the chosen case expects.
ValueType join(ValueType a, ValueType b) {
    if (a == b) return a;
    if ((a == ValueType::I32 && b == ValueType::F32) || (a == ValueType::F32 && b == ValueType::I32)) {
        return ValueType::I32;
    }
    return ValueType::I64;
}

// Overlays the flat forms of the cases slot by slot, then puts the discriminant in front. For
// result<f32, string> the cases flatten to [F32] and [I32, I32]; slot 0 joins to I32, slot 1 comes
// from the longer case, and the answer is [I32, I32, I32]. lift_flat and lower_flat take its
// length minus one as the number of payload slots.
std::vector<ValueType> flat_variant(const std::vector<const ValType*>& cases) {
    std::vector<ValueType> flat;
    for (const ValType* c : cases) {
        if (!c) continue;
        std::vector<ValueType> case_flat;
        flatten(*c, case_flat);
        for (std::size_t i = 0; i < case_flat.size(); ++i) {
            if (i < flat.size()) flat[i] = join(flat[i], case_flat[i]);
            else flat.push_back(case_flat[i]);
        }
    }
    flat.insert(flat.begin(), ValueType::I32);
    return flat;
}

// Size, and alignment, of the scalar kinds; 0 for the others.
std::uint32_t scalar_size(TypeKind kind) {
    switch (kind) {
    case TypeKind::Bool:
    case TypeKind::S8:
    case TypeKind::U8: return 1;
    case TypeKind::S16:
    case TypeKind::U16: return 2;
    case TypeKind::S32:
    case TypeKind::U32:
    case TypeKind::F32:
    case TypeKind::Char: return 4;
    case TypeKind::S64:
    case TypeKind::U64:
    case TypeKind::F64: return 8;
    default: return 0;
    }
}

[[noreturn]] void trap(std::string message) { throw Trap{std::move(message)}; }

// Turns a guest range into a host pointer. The size is compared with limit - ptr, because ptr +
// size could wrap around and pass. An empty range at exactly limit is accepted. Use the pointer at
// once: a later call into the guest can grow the memory, which is why base and limit are asked for
// anew each time.
std::uint8_t* checked(AbiContext& ctx, std::uint64_t ptr, std::uint64_t size) {
    if (!ctx.memory) trap("canonical ABI: no memory");
    const std::uint64_t limit = ctx.store->memory_size(*ctx.memory);
    if (ptr > limit || size > limit - ptr) trap("canonical ABI: pointer out of bounds of memory");
    return ctx.store->memory_data(*ctx.memory) + ptr;
}

// Compares before subtracting, as the unsigned budget would otherwise wrap to a huge value. The
// counter sits behind a pointer, so the charges of nested and successive strings and lists add up.
void charge(AbiContext& ctx, std::uint64_t bytes) {
    if (!ctx.budget) return;
    if (bytes > *ctx.budget) trap("canonical ABI: host call copy budget exceeded");
    *ctx.budget -= bytes;
}

std::uint64_t load_int(AbiContext& ctx, std::uint64_t ptr, std::uint32_t size) {
    const std::uint8_t* p = checked(ctx, ptr, size);
    // Zeroed first because memcpy fills only the low size bytes, which leaves the integer
    // zero-extended.
    std::uint64_t v = 0;
    std::memcpy(&v, p, size); // little-endian host
    return v;
}

void store_int(AbiContext& ctx, std::uint64_t ptr, std::uint32_t size, std::uint64_t v) {
    std::uint8_t* p = checked(ctx, ptr, size);
    std::memcpy(p, &v, size);
}

// Sign-extends the low bits of v to 64 and ignores what lies above them. With bits = 8, 0xff
// becomes (0xff ^ 0x80) - 0x80 = 0x7f - 0x80 = -1, while 0x7f becomes 0xff - 0x80 = 0x7f. A width
// of 64 has its own mask because shifting a 64-bit value by 64 is undefined.
std::uint64_t sign_extend(std::uint64_t v, unsigned bits) {
    const std::uint64_t m = std::uint64_t(1) << (bits - 1);
    v &= (bits == 64) ? ~std::uint64_t(0) : ((std::uint64_t(1) << bits) - 1);
    return (v ^ m) - m;
}

// A char is a Unicode scalar value: at most 0x10ffff and not a surrogate.
std::uint64_t check_char(std::uint64_t c) {
    if (c >= 0x110000 || (c >= 0xD800 && c <= 0xDFFF)) trap("canonical ABI: invalid char");
    return c;
}

// Lists of u8 or s8 are held as one string in Value::bytes, not as an item per byte. Loading and
// storing both ask here, so they agree on where the contents are.
bool is_byte_list(const ValType& type) {
    return type.kind == TypeKind::List && (type.element->kind == TypeKind::U8 || type.element->kind == TypeKind::S8);
}

Value load_string_or_list(AbiContext& ctx, const ValType& type, std::uint64_t ptr, std::uint64_t len) {
    if (type.kind == TypeKind::String) {
        // Charged before the copy, so a length beyond the budget traps without building a host
        // string.
        charge(ctx, len);
        const std::uint8_t* p = checked(ctx, ptr, len);
        std::string text(reinterpret_cast<const char*>(p), len);
        if (!qorva_base::is_valid_utf8(text)) trap("canonical ABI: invalid utf-8 string");
        return Value::of_bytes(std::move(text));
    }
    const ValType& elem = *type.element;
    const std::uint32_t elem_align = alignment(elem);
    const std::uint64_t elem_size = size_of(elem);
    if (ptr % elem_align != 0) trap("canonical ABI: list pointer not aligned");
    if (elem_size != 0 && len > (~std::uint64_t(0)) / elem_size) trap("canonical ABI: list length overflows");
    // Pays for the elements themselves; strings and lists inside them pay for their own contents
    // when load reaches them. A list of 3 strings costs 3 * 8 = 24 bytes here, plus each text.
    charge(ctx, len * elem_size);
    checked(ctx, ptr, len * elem_size);
    if (is_byte_list(type)) {
        const std::uint8_t* p = checked(ctx, ptr, len);
        return Value::of_bytes(std::string(reinterpret_cast<const char*>(p), len));
    }
    Value v;
    v.items.reserve(len);
    for (std::uint64_t i = 0; i < len; ++i) v.items.push_back(load(ctx, elem, ptr + i * elem_size));
    return v;
}

// Writes a string or list into fresh guest memory; answers (ptr, len).
std::pair<std::uint32_t, std::uint32_t> store_string_or_list(AbiContext& ctx, const ValType& type, const Value& v) {
    if (type.kind == TypeKind::String || is_byte_list(type)) {
        // The limit keeps the length well inside 32 bits, so the cast below loses nothing.
        if (v.bytes.size() > 0x7fffffffu) trap("canonical ABI: string too long");
        const auto len = static_cast<std::uint32_t>(v.bytes.size());
        // An empty string still gets its pointer from realloc, with size 0; only the copy is
        // skipped.
        std::uint32_t ptr = allocate(ctx, 1, len);
        if (len) std::memcpy(checked(ctx, ptr, len), v.bytes.data(), len);
        return {ptr, len};
    }
    const ValType& elem = *type.element;
    // Multiplied in 64 bits, so that the product reaches the limit test before anything is cut to
    // 32 bits.
    const std::uint64_t total = std::uint64_t(size_of(elem)) * v.items.size();
    if (total > 0x7fffffffu) trap("canonical ABI: list too long");
    std::uint32_t ptr = allocate(ctx, alignment(elem), static_cast<std::uint32_t>(total));
    // The outer block exists before its elements are written, and an element holding a string or
    // list calls realloc again. ptr stays usable through this because it is a guest offset, turned
    // into a host pointer afresh by each write.
    for (std::size_t i = 0; i < v.items.size(); ++i) store(ctx, elem, v.items[i], ptr + i * size_of(elem));
    return {ptr, static_cast<std::uint32_t>(v.items.size())};
}

// The answer is used as an index into the cases, so a number that fits the bytes but names no case
// traps: with 3 cases, 3 is refused.
std::uint64_t load_discriminant(AbiContext& ctx, std::uint64_t ptr, std::size_t cases) {
    std::uint64_t d = load_int(ctx, ptr, discriminant_size(cases));
    if (d >= cases) trap("canonical ABI: invalid variant discriminant");
    return d;
}

} // namespace

std::uint32_t alignment(const ValType& type) {
    // A scalar is aligned to its own size; 0 means another kind, left to the switch.
    if (std::uint32_t s = scalar_size(type.kind)) return s;
    switch (type.kind) {
    case TypeKind::String:
    case TypeKind::List: return 4;
    case TypeKind::Record:
    case TypeKind::Tuple: {
        std::uint32_t a = 1;
        for (const auto& f : type.fields) a = std::max(a, alignment(*f.type));
        return a;
    }
    case TypeKind::Flags: {
        std::uint32_t s = flags_size(type.fields.size());
        // Flags align like words of at most 4 bytes, so 40 labels occupy 8 bytes but align to 4.
        // Empty flags answer 1 because align_to divides by the alignment.
        return s == 0 ? 1 : std::min<std::uint32_t>(s, 4);
    }
    default: {
        auto cases = cases_of(type);
        return std::max(discriminant_size(cases.size()), max_case_alignment(cases));
    }
    }
}

std::uint32_t size_of(const ValType& type) {
    if (std::uint32_t s = scalar_size(type.kind)) return s;
    switch (type.kind) {
    case TypeKind::String:
    case TypeKind::List: return 8;
    case TypeKind::Record:
    case TypeKind::Tuple: {
        std::uint32_t s = 0;
        // Each field starts at the next multiple of its alignment, and the end is padded to that
        // of the whole, so list elements placed size_of apart stay aligned. A record {u8, u32,
        // u16} grows to 1, then 4 + 4 = 8, then 8 + 2 = 10, and is padded to 12.
        for (const auto& f : type.fields) s = align_to(s, alignment(*f.type)) + size_of(*f.type);
        return align_to(s, alignment(type));
    }
    case TypeKind::Flags: return flags_size(type.fields.size());
    default: {
        auto cases = cases_of(type);
        // The payloads share one offset, past the discriminant and aligned for the strictest case,
        // and the largest sets the size. option<u64> is 1, aligned to 8, plus 8, so 16 bytes;
        // option<u8> is 2.
        std::uint32_t s = discriminant_size(cases.size());
        s = align_to(s, max_case_alignment(cases));
        std::uint32_t largest = 0;
        for (const ValType* c : cases) {
            if (c) largest = std::max(largest, size_of(*c));
        }
        return align_to(s + largest, alignment(type));
    }
    }
}

// Appends without clearing out, which lets records and flatten_all build one list from their
// parts. Kinds that reach the default, such as bool, char and integers up to 32 bits, take one
// I32.
void flatten(const ValType& type, std::vector<ValueType>& out) {
    switch (type.kind) {
    case TypeKind::S64:
    case TypeKind::U64: out.push_back(ValueType::I64); return;
    case TypeKind::F32: out.push_back(ValueType::F32); return;
    case TypeKind::F64: out.push_back(ValueType::F64); return;
    case TypeKind::String:
    case TypeKind::List:
        out.push_back(ValueType::I32);
        out.push_back(ValueType::I32);
        return;
    case TypeKind::Record:
    case TypeKind::Tuple:
        for (const auto& f : type.fields) flatten(*f.type, out);
        return;
    case TypeKind::Flags:
        // One I32 per started group of 32 labels, so 40 labels take two.
        for (std::size_t i = 0; i < (type.fields.size() + 31) / 32; ++i) out.push_back(ValueType::I32);
        return;
    case TypeKind::Variant:
    case TypeKind::Option:
    case TypeKind::Result:
    case TypeKind::Enum: {
        auto flat = flat_variant(cases_of(type));
        out.insert(out.end(), flat.begin(), flat.end());
        return;
    }
    default: out.push_back(ValueType::I32); return;
    }
}

std::vector<ValueType> flatten_all(std::span<const ValTypePtr> types) {
    std::vector<ValueType> out;
    for (const auto& t : types) flatten(*t, out);
    return out;
}

std::uint32_t allocate(AbiContext& ctx, std::uint32_t align, std::uint32_t size) {
    if (!ctx.realloc) trap("canonical ABI: no realloc");
    std::vector<core::RawValue> results;
    std::string error;
    // The first two arguments describe the old block, its pointer and size, and are zero for a new
    // one. A failed call is passed on as a Trap with the store's own message.
    if (!ctx.store->call(*ctx.realloc, {0, 0, align, size}, results, error)) throw Trap{error};
    if (results.size() != 1) trap("canonical ABI: realloc has the wrong type");
    const auto ptr = static_cast<std::uint32_t>(results[0]);
    if (ptr % align != 0) trap("canonical ABI: realloc returned a misaligned pointer");
    // Called for its bounds check alone; the host pointer is dropped because the caller needs the
    // guest offset.
    checked(ctx, ptr, size);
    return ptr;
}

// Scalars end up in one 64-bit word: signed kinds sign-extended, the others zero-extended, and
// floats as their raw bit pattern. An S8 byte 0xff is therefore held as -1, and a U8 byte 0xff as
// 255.
Value load(AbiContext& ctx, const ValType& type, std::uint64_t ptr) {
    switch (type.kind) {
    case TypeKind::Bool: return Value::of_bits(load_int(ctx, ptr, 1) != 0);
    case TypeKind::U8: return Value::of_bits(load_int(ctx, ptr, 1));
    case TypeKind::S8: return Value::of_bits(sign_extend(load_int(ctx, ptr, 1), 8));
    case TypeKind::U16: return Value::of_bits(load_int(ctx, ptr, 2));
    case TypeKind::S16: return Value::of_bits(sign_extend(load_int(ctx, ptr, 2), 16));
    case TypeKind::U32:
    case TypeKind::F32: return Value::of_bits(load_int(ctx, ptr, 4));
    case TypeKind::S32: return Value::of_bits(sign_extend(load_int(ctx, ptr, 4), 32));
    case TypeKind::Char: return Value::of_bits(check_char(load_int(ctx, ptr, 4)));
    case TypeKind::U64:
    case TypeKind::S64:
    case TypeKind::F64: return Value::of_bits(load_int(ctx, ptr, 8));
    case TypeKind::String:
    case TypeKind::List: {
        if (ptr % 4 != 0) trap("canonical ABI: pointer not aligned");
        // In memory a string or list is 8 bytes: the data pointer, then the length, counted in
        // bytes for a string and in elements for a list.
        std::uint64_t data = load_int(ctx, ptr, 4);
        std::uint64_t len = load_int(ctx, ptr + 4, 4);
        return load_string_or_list(ctx, type, data, len);
    }
    case TypeKind::Record:
    case TypeKind::Tuple: {
        Value v;
        // Offsets are aligned as absolute addresses, which matches the layout of size_of only when
        // ptr is itself aligned for the whole record.
        std::uint64_t offset = ptr;
        for (const auto& f : type.fields) {
            offset = align_to(static_cast<std::uint32_t>(offset), alignment(*f.type));
            v.items.push_back(load(ctx, *f.type, offset));
            offset += size_of(*f.type);
        }
        return v;
    }
    case TypeKind::Flags: {
        std::uint64_t bits = 0;
        const std::uint32_t s = flags_size(type.fields.size());
        if (s <= 4) bits = load_int(ctx, ptr, s);
        else bits = load_int(ctx, ptr, 8);
        // Drops bits that belong to no label: with 3 labels the mask is 7. For 64 labels there is
        // nothing to drop, and the shift would be undefined.
        if (type.fields.size() < 64) bits &= (std::uint64_t(1) << type.fields.size()) - 1;
        return Value::of_bits(bits);
    }
    default: {
        auto cases = cases_of(type);
        std::uint64_t d = load_discriminant(ctx, ptr, cases.size());
        // Without a payload the bytes after the discriminant are padding, so they are not read.
        if (!cases[d]) return Value::of_case(d);
        std::uint32_t offset = align_to(discriminant_size(cases.size()), max_case_alignment(cases));
        return Value::of_case(d, load(ctx, *cases[d], ptr + offset));
    }
    }
}

// The mirror of load. Integers narrow by writing only their low bytes, so an S8 held as -1 is
// stored as 0xff. The value must have the shape of type: items.at and cases.at throw
// std::out_of_range, not Trap, when an item or case is missing.
void store(AbiContext& ctx, const ValType& type, const Value& value, std::uint64_t ptr) {
    switch (type.kind) {
    case TypeKind::Bool:
    case TypeKind::U8:
    case TypeKind::S8: store_int(ctx, ptr, 1, value.bits); return;
    case TypeKind::U16:
    case TypeKind::S16: store_int(ctx, ptr, 2, value.bits); return;
    case TypeKind::U32:
    case TypeKind::S32:
    case TypeKind::F32:
    case TypeKind::Char: store_int(ctx, ptr, 4, value.bits); return;
    case TypeKind::U64:
    case TypeKind::S64:
    case TypeKind::F64: store_int(ctx, ptr, 8, value.bits); return;
    case TypeKind::String:
    case TypeKind::List: {
        // The contents go first, since the pair written at ptr needs the address that realloc
        // answers.
        auto [data, len] = store_string_or_list(ctx, type, value);
        store_int(ctx, ptr, 4, data);
        store_int(ctx, ptr + 4, 4, len);
        return;
    }
    case TypeKind::Record:
    case TypeKind::Tuple: {
        std::uint64_t offset = ptr;
        for (std::size_t i = 0; i < type.fields.size(); ++i) {
            const ValType& f = *type.fields[i].type;
            offset = align_to(static_cast<std::uint32_t>(offset), alignment(f));
            store(ctx, f, value.items.at(i), offset);
            offset += size_of(f);
        }
        return;
    }
    case TypeKind::Flags: {
        const std::uint32_t s = flags_size(type.fields.size());
        if (s == 0) return;
        store_int(ctx, ptr, std::min<std::uint32_t>(s, 8), value.bits);
        return;
    }
    default: {
        auto cases = cases_of(type);
        store_int(ctx, ptr, discriminant_size(cases.size()), value.bits);
        const ValType* payload = cases.at(value.bits);
        if (!payload) return;
        std::uint32_t offset = align_to(discriminant_size(cases.size()), max_case_alignment(cases));
        store(ctx, *payload, value.items.at(0), ptr + offset);
        return;
    }
    }
}

Value lift_flat(AbiContext& ctx, const ValType& type, std::span<const core::RawValue> flat, std::size_t& pos) {
    // Advances the caller's pos, so nested and following values continue where this one stops.
    auto next = [&]() -> core::RawValue {
        if (pos >= flat.size()) trap("canonical ABI: too few flat values");
        return flat[pos++];
    };
    switch (type.kind) {
    case TypeKind::Bool: return Value::of_bits((next() & 0xffffffffu) != 0);
    // A core slot is wider than the small kinds, and the bits above their width are ignored: a U8
    // slot of 0x1ff lifts as 0xff. sign_extend does the same for the signed kinds.
    case TypeKind::U8: return Value::of_bits(next() & 0xff);
    case TypeKind::S8: return Value::of_bits(sign_extend(next(), 8));
    case TypeKind::U16: return Value::of_bits(next() & 0xffff);
    case TypeKind::S16: return Value::of_bits(sign_extend(next(), 16));
    case TypeKind::U32:
    case TypeKind::F32: return Value::of_bits(next() & 0xffffffffu);
    case TypeKind::S32: return Value::of_bits(sign_extend(next(), 32));
    case TypeKind::Char: return Value::of_bits(check_char(next() & 0xffffffffu));
    case TypeKind::U64:
    case TypeKind::S64:
    case TypeKind::F64: return Value::of_bits(next());
    case TypeKind::String:
    case TypeKind::List: {
        std::uint64_t data = next() & 0xffffffffu;
        std::uint64_t len = next() & 0xffffffffu;
        return load_string_or_list(ctx, type, data, len);
    }
    case TypeKind::Record:
    case TypeKind::Tuple: {
        Value v;
        for (const auto& f : type.fields) v.items.push_back(lift_flat(ctx, *f.type, flat, pos));
        return v;
    }
    case TypeKind::Flags: {
        std::uint64_t bits = next() & 0xffffffffu;
        // Labels from the 33rd on come in a second slot, which forms the high half of the bits.
        if (type.fields.size() > 32) bits |= (next() & 0xffffffffu) << 32;
        if (type.fields.size() < 64) bits &= (std::uint64_t(1) << type.fields.size()) - 1;
        return Value::of_bits(bits);
    }
    default: {
        auto cases = cases_of(type);
        const auto joined = flat_variant(cases);
        std::uint64_t d = next() & 0xffffffffu;
        if (d >= cases.size()) trap("canonical ABI: invalid variant discriminant");
        const std::size_t payload_start = pos;
        Value v = Value::of_case(d);
        if (cases[d]) {
            std::vector<ValueType> case_flat;
            flatten(*cases[d], case_flat);
            // Narrow each joined slot back to the case's own core type.
            std::vector<core::RawValue> own;
            for (std::size_t i = 0; i < case_flat.size(); ++i) {
                // A slot missing from flat reads as zero here; the check after the payload then
                // traps, because a case never has more slots than the joined form. The mask
                // matters where an F32 or I32 shares an I64 slot and only the low half is its own.
                core::RawValue raw = pos + i < flat.size() ? flat[pos + i] : 0;
                if (case_flat[i] == ValueType::I32 || case_flat[i] == ValueType::F32) raw &= 0xffffffffu;
                own.push_back(raw);
            }
            std::size_t own_pos = 0;
            v.items.push_back(lift_flat(ctx, *cases[d], own, own_pos));
        }
        // Moves past all joined payload slots, however few the case used. For result<u8, string>
        // the ok case reads one slot but pos moves by two, to where the next value starts.
        pos = payload_start + (joined.size() - 1);
        if (pos > flat.size()) trap("canonical ABI: too few flat values");
        return v;
    }
    }
}

void lower_flat(AbiContext& ctx, const ValType& type, const Value& value, std::vector<core::RawValue>& out) {
    switch (type.kind) {
    case TypeKind::Bool:
    case TypeKind::U8:
    case TypeKind::U16:
    case TypeKind::U32:
    case TypeKind::F32:
    case TypeKind::Char:
    case TypeKind::S8:
    case TypeKind::S16:
    // Signed kinds are held sign-extended to 64 bits, so the mask cuts them to the 32-bit slot: -1
    // goes out as 0xffffffff.
    case TypeKind::S32: out.push_back(value.bits & 0xffffffffu); return;
    case TypeKind::U64:
    case TypeKind::S64:
    case TypeKind::F64: out.push_back(value.bits); return;
    case TypeKind::String:
    case TypeKind::List: {
        auto [data, len] = store_string_or_list(ctx, type, value);
        out.push_back(data);
        out.push_back(len);
        return;
    }
    case TypeKind::Record:
    case TypeKind::Tuple:
        for (std::size_t i = 0; i < type.fields.size(); ++i) lower_flat(ctx, *type.fields[i].type, value.items.at(i), out);
        return;
    case TypeKind::Flags:
        out.push_back(value.bits & 0xffffffffu);
        if (type.fields.size() > 32) out.push_back(value.bits >> 32);
        return;
    default: {
        auto cases = cases_of(type);
        const auto joined = flat_variant(cases);
        out.push_back(value.bits);
        const std::size_t start = out.size();
        const ValType* payload = cases.at(value.bits);
        // The payload goes out in its own flat form. Its 32-bit values are already masked, so they
        // are zero-extended wherever the joined slot is I64. Zeros then fill the slots that only
        // longer cases use.
        if (payload) lower_flat(ctx, *payload, value.items.at(0), out);
        while (out.size() < start + joined.size() - 1) out.push_back(0);
        return;
    }
    }
}

} // namespace qorva_plugin_wasm::runtime
