/*
 * Decodes the WebAssembly component binary format into a Component. A Reader walks the bytes while
 * read_sections takes the sections in file order: types, core modules and nested components are
 * resolved at once through a Scope, and instances, function aliases, lifts, lowers, imports and
 * exports become an ordered list of Definitions. Nested components recurse with a link to the
 * enclosing Scope, which outer aliases follow. Indices are looked up while the scope grows, so a
 * type can refer only to types read before it. The first malformed or unsupported piece ends the
 * parse.
 */
#include "runtime/component.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace qorva_plugin_wasm::runtime {

// Searches in order, so the first of two equal names wins. The pointer leads into exports and
// holds only while that vector is unchanged; null means there is no such export.
const ExternType* InstanceType::find(const std::string& name) const {
    for (const auto& [export_name, type] : exports) {
        if (export_name == name) return &type;
    }
    return nullptr;
}

namespace {

// Reading stops at the first problem; the message travels up as this exception and leaves
// parse_component as its error text.
struct ParseError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Marked as never returning, which lets a switch case or a function with a result end in fail or
// unsupported without a break or return.
[[noreturn]] void fail(const std::string& message) { throw ParseError(message); }
// The message is completed with "are not supported", so feature should read as a plural.
[[noreturn]] void unsupported(const std::string& feature) { fail(feature + " are not supported"); }

// A cursor over bytes it does not own: the buffer has to outlive the reader and the spans from
// take. m_pos never passes the end of the bytes, which keeps the subtraction m_bytes.size() -
// m_pos in name and take from wrapping.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : m_bytes(bytes) {}
    bool done() const { return m_pos >= m_bytes.size(); }
    std::size_t pos() const { return m_pos; }

    std::uint8_t byte() {
        if (m_pos >= m_bytes.size()) fail("unexpected end of component");
        return m_bytes[m_pos++];
    }
    std::uint8_t peek() const {
        if (m_pos >= m_bytes.size()) fail("unexpected end of component");
        return m_bytes[m_pos];
    }
    // Unsigned LEB128: seven value bits per byte, lowest group first, with the high bit set while
    // more follow. 0x80 0x01 is 0 + (1 << 7) = 128. Five bytes can carry 35 bits, so the sum is
    // kept in 64 bits and tested against the 32-bit limit; a sixth byte is never read.
    std::uint32_t u32() {
        std::uint64_t result = 0;
        for (int shift = 0; shift < 35; shift += 7) {
            std::uint8_t b = byte();
            result |= std::uint64_t(b & 0x7f) << shift;
            if (!(b & 0x80)) {
                if (result > 0xffffffffu) fail("integer too large");
                return static_cast<std::uint32_t>(result);
            }
        }
        fail("integer representation too long");
    }
    // Signed LEB128, for places where one number is either a type index (zero or more) or a
    // primitive code (negative). Bit 0x40 of the last byte is the sign: the single byte 0x79 gives
    // 0x79 - (1 << 7) = -7, while 0x05 gives 5.
    std::int64_t s33() {
        std::int64_t result = 0;
        int shift = 0;
        std::uint8_t b = 0;
        do {
            if (shift >= 35) fail("integer representation too long");
            b = byte();
            result |= std::int64_t(b & 0x7f) << shift;
            shift += 7;
        } while (b & 0x80);
        if (shift < 64 && (b & 0x40)) result |= -(std::int64_t(1) << shift);
        return result;
    }
    std::string name() {
        std::uint32_t len = u32();
        if (len > m_bytes.size() - m_pos) fail("name runs past the end");
        std::string text(reinterpret_cast<const char*>(m_bytes.data() + m_pos), len);
        m_pos += len;
        return text;
    }
    std::span<const std::uint8_t> take(std::size_t n) {
        if (n > m_bytes.size() - m_pos) fail("section runs past the end");
        auto s = m_bytes.subspan(m_pos, n);
        m_pos += n;
        return s;
    }
    // importname' / exportname': a discriminant, the name, and for 0x01 a version suffix.
    std::string extern_name() {
        // With 0x01 the suffix is appended with no separator, so callers get one string in either
        // form.
        std::uint8_t tag = byte();
        std::string text = name();
        if (tag == 0x01) text += name();
        else if (tag != 0x00) fail(fmt::format("invalid extern name discriminant 0x{:02x}", tag));
        return text;
    }

private:
    std::span<const std::uint8_t> m_bytes;
    std::size_t m_pos = 0;
};

// The index spaces that reading resolves: types, core modules and components.
struct Scope {
    // Not owned. Enclosing scopes are locals of the calls still reading them, so the link holds
    // only during the parse.
    const Scope* parent = nullptr;
    // The position in each of these vectors is the index used in the binary, so entries are only
    // appended; removing or reordering one would redirect later references.
    std::vector<TypeEntry> types;
    std::vector<std::shared_ptr<const core::CompiledModule>> modules;
    std::vector<std::shared_ptr<const Component>> components;
    // Type exports of each instance, where they are known.
    std::vector<std::map<std::string, TypeEntry>> instance_types;
    bool type_scope = false; // an instance or component type: only types live here

    // Count 0 is this scope and 1 the enclosing one. A type declaration counts as a level too,
    // because declared_type links a scope of its own.
    const Scope& outer(std::uint32_t count) const {
        const Scope* s = this;
        for (std::uint32_t i = 0; i < count; ++i) {
            if (!s->parent) fail("outer alias beyond the outermost component");
            s = s->parent;
        }
        return *s;
    }
    // The reference leads into types, so it must not be used after another type is pushed.
    const TypeEntry& type(std::uint32_t index) const {
        if (index >= types.size()) fail(fmt::format("type index {} out of bounds", index));
        return types[index];
    }
};

// The codes are the low seven bits of the negative numbers that valtype reads, and the same bytes
// can open a definition in deftype. Null means no primitive: an error for valtype, and for deftype
// the cue to try its other forms.
ValTypePtr prim(std::uint8_t code) {
    switch (code) {
    case 0x7f: return primitive(TypeKind::Bool);
    case 0x7e: return primitive(TypeKind::S8);
    case 0x7d: return primitive(TypeKind::U8);
    case 0x7c: return primitive(TypeKind::S16);
    case 0x7b: return primitive(TypeKind::U16);
    case 0x7a: return primitive(TypeKind::S32);
    case 0x79: return primitive(TypeKind::U32);
    case 0x78: return primitive(TypeKind::S64);
    case 0x77: return primitive(TypeKind::U64);
    case 0x76: return primitive(TypeKind::F32);
    case 0x75: return primitive(TypeKind::F64);
    case 0x74: return primitive(TypeKind::Char);
    case 0x73: return primitive(TypeKind::String);
    case 0x64: unsupported("error-context types");
    default: return nullptr;
    }
}

ValTypePtr valtype(Reader& r, const Scope& scope) {
    std::int64_t code = r.s33();
    if (code < 0) {
        // Masking restores the byte listed in prim: -7 & 0x7f is 0x79, which is u32.
        auto t = prim(static_cast<std::uint8_t>(code & 0x7f));
        if (!t) fail(fmt::format("invalid value type 0x{:02x}", static_cast<unsigned>(code & 0x7f)));
        return t;
    }
    // A type gets its index only after it has been read whole, so it cannot contain itself, and
    // recursive walks such as size_of and flatten come to an end.
    const TypeEntry& entry = scope.type(static_cast<std::uint32_t>(code));
    // Function, instance and component types leave value null, which is how they are refused as
    // parameters, fields or elements.
    if (!entry.value) fail(fmt::format("type index {} is not a value type", code));
    return entry.value;
}

std::optional<ValTypePtr> optional_valtype(Reader& r, const Scope& scope) {
    std::uint8_t present = r.byte();
    if (present == 0x00) return std::nullopt;
    if (present != 0x01) fail("invalid optional encoding");
    return valtype(r, scope);
}

// Names without types, for flags and enums. Nothing is reserved from n, so a count larger than the
// data runs into the end-of-data error instead of a huge allocation.
std::vector<Field> labels(Reader& r) {
    std::vector<Field> out;
    std::uint32_t n = r.u32();
    for (std::uint32_t i = 0; i < n; ++i) out.push_back(Field{r.name(), nullptr});
    return out;
}

FuncTypePtr functype(Reader& r, const Scope& scope) {
    auto f = std::make_shared<FuncType>();
    std::uint32_t n = r.u32();
    for (std::uint32_t i = 0; i < n; ++i) {
        std::string label = r.name();
        f->params.push_back(Field{std::move(label), valtype(r, scope)});
    }
    // Results come in two forms: 0x00 is followed by a single type, 0x01 by a counted list of
    // named ones, where a count of 0 means no result. The names are read only to get past them.
    std::uint8_t tag = r.byte();
    if (tag == 0x00) {
        f->results.push_back(valtype(r, scope));
    } else if (tag == 0x01) {
        std::uint32_t named = r.u32();
        for (std::uint32_t i = 0; i < named; ++i) {
            r.name();
            f->results.push_back(valtype(r, scope));
        }
        if (f->results.size() > 1) unsupported("functions with several results");
    } else {
        fail("invalid result list");
    }
    return f;
}

TypeEntry deftype(Reader& r, Scope& scope);

// Reads what an import or export is declared to be. adds_type reports that the descriptor
// introduces a type, which takes the next type index. The push is left to the caller; without it
// every later type index would be off by one.
ExternType externdesc(Reader& r, Scope& scope, bool& adds_type) {
    ExternType ext;
    adds_type = false;
    std::uint8_t tag = r.byte();
    switch (tag) {
    case 0x00:
        r.byte();
        r.u32();
        unsupported("core module imports");
    case 0x01: {
        ext.sort = Sort::Func;
        const TypeEntry& entry = scope.type(r.u32());
        if (!entry.func) fail("function import names a type that is not a function type");
        ext.func = entry.func;
        return ext;
    }
    case 0x02: unsupported("value imports");
    case 0x03: {
        ext.sort = Sort::Type;
        // Bound 0x00 ties the new type to an existing one, whose value type is carried over; 0x01
        // would declare a fresh resource.
        std::uint8_t bound = r.byte();
        if (bound == 0x01) unsupported("resources");
        if (bound != 0x00) fail("invalid type bound");
        const TypeEntry& entry = scope.type(r.u32());
        ext.type = entry.value;
        adds_type = true;
        return ext;
    }
    case 0x04: r.u32(); unsupported("component imports");
    case 0x05: {
        ext.sort = Sort::Instance;
        const TypeEntry& entry = scope.type(r.u32());
        if (!entry.instance) fail("instance import names a type that is not an instance type");
        ext.instance = entry.instance;
        return ext;
    }
    default: fail(fmt::format("invalid extern descriptor 0x{:02x}", tag));
    }
}

// Read only to move past it: core function types are not kept. Each parameter and result is taken
// as a single byte.
void core_type(Reader& r) {
    std::uint8_t tag = r.byte();
    if (tag != 0x60) unsupported("core module types");
    std::uint32_t params = r.u32();
    for (std::uint32_t i = 0; i < params; ++i) r.byte();
    std::uint32_t results = r.u32();
    for (std::uint32_t i = 0; i < results; ++i) r.byte();
}

// The declarations of an instance type (0x42) or a component type (0x41).
TypeEntry declared_type(Reader& r, const Scope& enclosing, bool component) {
    // Declarations have index spaces of their own and reach the enclosing scope only through outer
    // aliases. The scope ends with this call; what survives is the instance type with its exports.
    Scope local;
    local.parent = &enclosing;
    local.type_scope = true;
    auto instance = std::make_shared<InstanceType>();
    std::uint32_t n = r.u32();
    for (std::uint32_t i = 0; i < n; ++i) {
        std::uint8_t tag = r.byte();
        switch (tag) {
        case 0x00: core_type(r); break;
        case 0x01: local.types.push_back(deftype(r, local)); break;
        case 0x02: {
            std::uint8_t sort = r.byte();
            if (sort != static_cast<std::uint8_t>(Sort::Type)) unsupported("aliases other than of types in type declarations");
            std::uint8_t target = r.byte();
            if (target != 0x02) unsupported("export aliases in type declarations");
            std::uint32_t count = r.u32();
            std::uint32_t index = r.u32();
            // Count 0 repeats a type from this same declaration, and 1 takes one from the
            // enclosing scope. Either way the alias fills the next local index.
            local.types.push_back(local.outer(count).type(index));
            break;
        }
        case 0x03: {
            if (!component) fail("import declaration inside an instance type");
            // The name is dropped, but the descriptor still matters: an imported type takes an
            // index that later declarations may refer to.
            r.extern_name();
            bool adds_type = false;
            ExternType ext = externdesc(r, local, adds_type);
            if (adds_type) local.types.push_back(TypeEntry{ext.type, nullptr, nullptr, false});
            break;
        }
        case 0x04: {
            std::string name = r.extern_name();
            bool adds_type = false;
            ExternType ext = externdesc(r, local, adds_type);
            if (adds_type) local.types.push_back(TypeEntry{ext.type, nullptr, nullptr, false});
            if (!component) instance->exports.emplace_back(std::move(name), std::move(ext));
            break;
        }
        default: fail(fmt::format("invalid type declaration 0x{:02x}", tag));
        }
    }
    TypeEntry entry;
    // A component type shrinks to a flag: its declarations are read and checked, but none are
    // kept. An instance type keeps its exports, in the order declared.
    if (component) entry.component = true;
    else entry.instance = instance;
    return entry;
}

TypeEntry deftype(Reader& r, Scope& scope) {
    // Primitive codes and the tags below share this one byte, so prim looks at it first, before it
    // is consumed.
    std::uint8_t tag = r.peek();
    if (auto p = prim(tag)) {
        r.byte();
        return TypeEntry{p, nullptr, nullptr, false};
    }
    r.byte();
    auto t = std::make_shared<ValType>();
    switch (tag) {
    case 0x72: {
        t->kind = TypeKind::Record;
        std::uint32_t n = r.u32();
        for (std::uint32_t i = 0; i < n; ++i) {
            std::string label = r.name();
            t->fields.push_back(Field{std::move(label), valtype(r, scope)});
        }
        break;
    }
    case 0x71: {
        t->kind = TypeKind::Variant;
        std::uint32_t n = r.u32();
        for (std::uint32_t i = 0; i < n; ++i) {
            std::string label = r.name();
            auto payload = optional_valtype(r, scope);
            // This byte closes each case and is zero when there is no refinement. It has to be
            // consumed, or the next label would start one byte early.
            if (r.byte() != 0x00) unsupported("variant case refinements");
            t->fields.push_back(Field{std::move(label), payload.value_or(nullptr)});
        }
        break;
    }
    case 0x70:
        t->kind = TypeKind::List;
        t->element = valtype(r, scope);
        break;
    case 0x67: unsupported("fixed-size lists");
    case 0x6f: {
        t->kind = TypeKind::Tuple;
        std::uint32_t n = r.u32();
        for (std::uint32_t i = 0; i < n; ++i) t->fields.push_back(Field{"", valtype(r, scope)});
        break;
    }
    case 0x6e:
        t->kind = TypeKind::Flags;
        t->fields = labels(r);
        // Flags travel in the single 64-bit word of a Value, so a 65th label would have no bit.
        if (t->fields.size() > 64) unsupported("flags with more than 64 labels");
        break;
    case 0x6d:
        t->kind = TypeKind::Enum;
        t->fields = labels(r);
        break;
    case 0x6b:
        t->kind = TypeKind::Option;
        t->element = valtype(r, scope);
        break;
    case 0x6a:
        t->kind = TypeKind::Result;
        // The ok type comes before the err type in the bytes. Either may be absent and is then
        // null.
        t->ok = optional_valtype(r, scope).value_or(nullptr);
        t->err = optional_valtype(r, scope).value_or(nullptr);
        break;
    case 0x69:
    case 0x68:
    case 0x3f:
    case 0x3e: unsupported("resources");
    case 0x66:
    case 0x65: unsupported("streams and futures (asynchronous ABI)");
    case 0x40: return TypeEntry{nullptr, functype(r, scope), nullptr, false};
    case 0x43: unsupported("async functions (asynchronous ABI)");
    case 0x41: return declared_type(r, scope, /*component=*/true);
    case 0x42: return declared_type(r, scope, /*component=*/false);
    default: fail(fmt::format("invalid type 0x{:02x}", tag));
    }
    return TypeEntry{t, nullptr, nullptr, false};
}

SortIndex sort_index(Reader& r) {
    SortIndex s;
    std::uint8_t sort = r.byte();
    if (sort > 0x05) fail(fmt::format("invalid sort 0x{:02x}", sort));
    s.sort = static_cast<Sort>(sort);
    // Only the core sort carries a second byte, saying which kind of core item is meant. It stands
    // before the index, so skipping it would misread the index.
    if (s.sort == Sort::Core) s.core = static_cast<CoreSort>(r.byte());
    if (s.sort == Sort::Value) unsupported("component values");
    s.index = r.u32();
    return s;
}

CanonOptions canon_options(Reader& r) {
    CanonOptions options;
    // No options at all is valid and leaves the defaults of CanonOptions. When memory, realloc or
    // post-return is given twice, the later index replaces the earlier.
    std::uint32_t n = r.u32();
    for (std::uint32_t i = 0; i < n; ++i) {
        std::uint8_t tag = r.byte();
        switch (tag) {
        case 0x00: break; // UTF-8
        case 0x01: unsupported("UTF-16 string encodings");
        case 0x02: unsupported("latin1+UTF-16 string encodings");
        case 0x03: options.memory = r.u32(); break;
        case 0x04: options.realloc = r.u32(); break;
        case 0x05: options.post_return = r.u32(); break;
        case 0x06: unsupported("async lifts and lowers (asynchronous ABI)");
        case 0x07: unsupported("async callbacks (asynchronous ABI)");
        default: fail(fmt::format("invalid canonical option 0x{:02x}", tag));
        }
    }
    return options;
}

std::shared_ptr<const Component> read_component(std::span<const std::uint8_t> bytes, const Scope* parent);

void read_sections(Reader& r, Component& c, Scope& scope) {
    while (!r.done()) {
        std::uint8_t id = r.byte();
        std::uint32_t size = r.u32();
        // Each section gets a reader limited to its stated size, so contents that overrun it fail
        // there instead of eating into the next section. r already stands at the next section,
        // which is also how custom sections are skipped.
        Reader s(r.take(size));
        switch (id) {
        case 0: break; // custom
        case 1: {
            // The section is one whole core module without a count. It is compiled while reading,
            // so an invalid module fails the parse, and the message names its module index.
            auto module_bytes = s.take(size);
            std::shared_ptr<const core::CompiledModule> module;
            std::string error;
            if (!core::CompiledModule::compile(module_bytes.data(), module_bytes.size(), module, error)) {
                fail("core module " + std::to_string(scope.modules.size()) + ": " + error);
            }
            scope.modules.push_back(module);
            c.modules.push_back(module);
            break;
        }
        case 2: {
            std::uint32_t n = s.u32();
            for (std::uint32_t i = 0; i < n; ++i) {
                Definition d;
                std::uint8_t tag = s.byte();
                if (tag == 0x00) {
                    d.kind = Definition::Kind::CoreInstantiate;
                    d.index = s.u32();
                    if (d.index >= scope.modules.size()) fail("core module index out of bounds");
                    std::uint32_t args = s.u32();
                    for (std::uint32_t a = 0; a < args; ++a) {
                        std::string name = s.name();
                        // 0x12 is the sort byte of a core instance, the one kind of argument a
                        // core instantiation takes.
                        if (s.byte() != 0x12) fail("core instantiation argument is not an instance");
                        d.args.emplace_back(std::move(name), SortIndex{Sort::Core, CoreSort::Instance, s.u32()});
                    }
                } else if (tag == 0x01) {
                    d.kind = Definition::Kind::CoreExports;
                    // This form builds an instance from items that already exist, so each export
                    // carries its own sort and index instead of a module to run.
                    std::uint32_t args = s.u32();
                    for (std::uint32_t a = 0; a < args; ++a) {
                        std::string name = s.name();
                        SortIndex si{Sort::Core, static_cast<CoreSort>(s.byte()), 0};
                        si.index = s.u32();
                        d.args.emplace_back(std::move(name), si);
                    }
                } else {
                    fail("invalid core instance");
                }
                c.definitions.push_back(std::move(d));
            }
            break;
        }
        case 3: {
            std::uint32_t n = s.u32();
            for (std::uint32_t i = 0; i < n; ++i) core_type(s);
            break;
        }
        case 4: {
            // Passing this scope as parent lets the nested component alias outward, while its own
            // index spaces start empty.
            auto nested = read_component(s.take(size), &scope);
            scope.components.push_back(nested);
            c.components.push_back(nested);
            break;
        }
        case 5: {
            std::uint32_t n = s.u32();
            for (std::uint32_t i = 0; i < n; ++i) {
                Definition d;
                std::uint8_t tag = s.byte();
                std::map<std::string, TypeEntry> types;
                if (tag == 0x00) {
                    d.kind = Definition::Kind::Instantiate;
                    d.index = s.u32();
                    if (d.index >= scope.components.size()) fail("component index out of bounds");
                    // An instance offers the types its component exports. Copying them now lets
                    // section 6 resolve type aliases without instantiating anything.
                    types = scope.components[d.index]->exported_types;
                    std::uint32_t args = s.u32();
                    for (std::uint32_t a = 0; a < args; ++a) {
                        std::string name = s.name();
                        d.args.emplace_back(std::move(name), sort_index(s));
                    }
                } else if (tag == 0x01) {
                    d.kind = Definition::Kind::Exports;
                    std::uint32_t args = s.u32();
                    for (std::uint32_t a = 0; a < args; ++a) {
                        std::string name = s.extern_name();
                        SortIndex si = sort_index(s);
                        // Type exports are noted by name as well, so that a later alias through
                        // this instance finds them.
                        if (si.sort == Sort::Type) types[name] = scope.type(si.index);
                        d.args.emplace_back(std::move(name), si);
                    }
                } else {
                    fail("invalid instance");
                }
                // Each instance gets an entry, even an empty one, because type aliases look it up
                // by instance index; leaving one out would shift all later instances.
                scope.instance_types.push_back(std::move(types));
                c.definitions.push_back(std::move(d));
            }
            break;
        }
        case 6: {
            std::uint32_t n = s.u32();
            for (std::uint32_t i = 0; i < n; ++i) {
                SortIndex item;
                std::uint8_t sort = s.byte();
                item.sort = static_cast<Sort>(sort);
                if (item.sort == Sort::Core) item.core = static_cast<CoreSort>(s.byte());
                std::uint8_t target = s.byte();
                if (target == 0x00) {
                    std::uint32_t instance = s.u32();
                    std::string name = s.name();
                    // A type is resolved right here and leaves no Definition. Functions and
                    // instances are recorded as Definitions instead, since reading has no instance
                    // to take them from.
                    if (item.sort == Sort::Type) {
                        if (instance >= scope.instance_types.size()) fail("instance index out of bounds");
                        auto it = scope.instance_types[instance].find(name);
                        if (it == scope.instance_types[instance].end()) fail("alias of unknown type export `" + name + "`");
                        scope.types.push_back(it->second);
                        continue;
                    }
                    if (item.sort != Sort::Func && item.sort != Sort::Instance) unsupported("aliases of this sort");
                    Definition d;
                    d.kind = Definition::Kind::AliasExport;
                    d.item = item;
                    d.index = instance;
                    d.name = std::move(name);
                    // The type exports of an aliased instance are not known here, so an empty map
                    // holds its index. A type alias through it then fails as an unknown type
                    // export.
                    if (item.sort == Sort::Instance) scope.instance_types.emplace_back();
                    c.definitions.push_back(std::move(d));
                } else if (target == 0x01) {
                    Definition d;
                    d.kind = Definition::Kind::AliasCoreExport;
                    d.item = item;
                    d.index = s.u32();
                    d.name = s.name();
                    // Accepts every CoreSort up to Global, so the test depends on the order of
                    // that enum.
                    if (item.sort != Sort::Core || item.core > CoreSort::Global) unsupported("core aliases of this sort");
                    c.definitions.push_back(std::move(d));
                } else if (target == 0x02) {
                    std::uint32_t count = s.u32();
                    std::uint32_t index = s.u32();
                    // Count 0 means this very component. Types, modules and components are fixed
                    // once read, so such an alias copies the entry, for a module or component just
                    // the shared pointer, and needs no Definition.
                    const Scope& outer = scope.outer(count);
                    if (item.sort == Sort::Type) {
                        scope.types.push_back(outer.type(index));
                    } else if (item.sort == Sort::Core && item.core == CoreSort::Module) {
                        if (index >= outer.modules.size()) fail("outer module index out of bounds");
                        scope.modules.push_back(outer.modules[index]);
                        c.modules.push_back(outer.modules[index]);
                    } else if (item.sort == Sort::Component) {
                        if (index >= outer.components.size()) fail("outer component index out of bounds");
                        scope.components.push_back(outer.components[index]);
                        c.components.push_back(outer.components[index]);
                    } else {
                        fail("outer alias of a sort that cannot be aliased");
                    }
                } else {
                    fail("invalid alias target");
                }
            }
            break;
        }
        case 7: {
            std::uint32_t n = s.u32();
            // Pushed one by one, so a type can use the earlier ones of its own section.
            for (std::uint32_t i = 0; i < n; ++i) scope.types.push_back(deftype(s, scope));
            break;
        }
        case 8: {
            std::uint32_t n = s.u32();
            for (std::uint32_t i = 0; i < n; ++i) {
                std::uint8_t tag = s.byte();
                Definition d;
                if (tag == 0x00) {
                    if (s.byte() != 0x00) fail("invalid canon lift");
                    d.kind = Definition::Kind::Lift;
                    d.index = s.u32();
                    // The bytes hold the core function index, then the options, then the type
                    // index, so the options must be read first even though the type is checked
                    // here. A lower ends after its options and names no type.
                    d.options = canon_options(s);
                    const TypeEntry& entry = scope.type(s.u32());
                    if (!entry.func) fail("canon lift names a type that is not a function type");
                    d.func_type = entry.func;
                } else if (tag == 0x01) {
                    if (s.byte() != 0x00) fail("invalid canon lower");
                    d.kind = Definition::Kind::Lower;
                    d.index = s.u32();
                    d.options = canon_options(s);
                } else if (tag >= 0x02 && tag <= 0x04) {
                    unsupported("resources");
                } else {
                    unsupported(fmt::format("canonical built-in 0x{:02x} (asynchronous ABI and threads)", tag).insert(0, ""));
                }
                c.definitions.push_back(std::move(d));
            }
            break;
        }
        case 9: unsupported("component start functions");
        case 10: {
            std::uint32_t n = s.u32();
            for (std::uint32_t i = 0; i < n; ++i) {
                std::string name = s.extern_name();
                bool adds_type = false;
                ExternType ext = externdesc(s, scope, adds_type);
                // An imported type is only an entry in the type index space; it leaves no
                // Definition, so nothing has to be supplied for it.
                if (adds_type) {
                    scope.types.push_back(TypeEntry{ext.type, nullptr, nullptr, false});
                    continue;
                }
                if (ext.sort == Sort::Instance) {
                    std::map<std::string, TypeEntry> types;
                    // Takes the type exports from the declared instance type, so that aliases can
                    // resolve them before any actual instance is there. The other exports stay in
                    // the Definition's extern_type.
                    for (const auto& [export_name, e] : ext.instance->exports) {
                        if (e.sort == Sort::Type) types[export_name] = TypeEntry{e.type, nullptr, nullptr, false};
                    }
                    scope.instance_types.push_back(std::move(types));
                }
                Definition d;
                d.kind = Definition::Kind::Import;
                d.name = std::move(name);
                d.extern_type = std::move(ext);
                c.definitions.push_back(std::move(d));
            }
            break;
        }
        case 11: {
            std::uint32_t n = s.u32();
            for (std::uint32_t i = 0; i < n; ++i) {
                std::string name = s.extern_name();
                SortIndex item = sort_index(s);
                std::uint8_t has_type = s.byte();
                if (has_type == 0x01) {
                    // The ascribed type is read to check it and get past it, then dropped.
                    // adds_type is ignored because a type export pushes its own entry below.
                    bool adds_type = false;
                    externdesc(s, scope, adds_type);
                } else if (has_type != 0x00) {
                    fail("invalid export type ascription");
                }
                switch (item.sort) {
                case Sort::Type: {
                    // Copied rather than referenced, since the push below may move the storage of
                    // scope.types. Exporting a type also gives it a second index, which later
                    // sections may use.
                    TypeEntry entry = scope.type(item.index);
                    c.exported_types[name] = entry;
                    scope.types.push_back(entry);
                    continue;
                }
                case Sort::Component:
                    if (item.index >= scope.components.size()) fail("component index out of bounds");
                    scope.components.push_back(scope.components[item.index]);
                    continue;
                case Sort::Core:
                    if (item.core != CoreSort::Module) fail("invalid export sort");
                    if (item.index >= scope.modules.size()) fail("core module index out of bounds");
                    scope.modules.push_back(scope.modules[item.index]);
                    continue;
                case Sort::Instance:
                    if (item.index >= scope.instance_types.size()) fail("instance index out of bounds");
                    // The export is a new instance index with the same type exports as the
                    // original. Unlike a type export, it goes on to be recorded as a Definition.
                    scope.instance_types.push_back(scope.instance_types[item.index]);
                    break;
                default: break;
                }
                Definition d;
                d.kind = Definition::Kind::Export;
                d.name = std::move(name);
                d.item = item;
                c.definitions.push_back(std::move(d));
            }
            break;
        }
        case 12: unsupported("component values");
        default: fail(fmt::format("invalid section id {}", id));
        }
        // A custom section may hold anything, and sections 1 and 4 hand on their whole contents in
        // one piece. In all others, leftover bytes mean that the counts and the section size
        // disagree.
        if (id != 0 && id != 1 && id != 4 && !s.done()) fail(fmt::format("section {} has trailing bytes", id));
    }
}

std::shared_ptr<const Component> read_component(std::span<const std::uint8_t> bytes, const Scope* parent) {
    // Four magic bytes, shared with core modules, then version 0x0d and layer 1 as little-endian
    // 16-bit numbers. A core module has version 1 and layer 0 there, which earns it a message of
    // its own. Nested components pass through the same test.
    static constexpr std::uint8_t preamble[] = {0x00, 0x61, 0x73, 0x6d, 0x0d, 0x00, 0x01, 0x00};
    if (bytes.size() < 8 || !std::equal(std::begin(preamble), std::end(preamble), bytes.begin())) {
        if (bytes.size() >= 8 && bytes[4] == 0x01 && bytes[6] == 0x00) fail("expected a component, found a core module");
        fail("not a WebAssembly component (bad preamble)");
    }
    auto c = std::make_shared<Component>();
    // The scope ends with this call, so whatever is needed later has to be copied into the
    // Component.
    Scope scope;
    scope.parent = parent;
    Reader r(bytes.subspan(8));
    read_sections(r, *c, scope);
    return c;
}

} // namespace

std::expected<std::shared_ptr<const Component>, std::string> parse_component(std::span<const std::uint8_t> bytes) {
    // Only ParseError turns into an error result; other exceptions, such as std::bad_alloc, pass
    // through to the caller. The null parent marks the outermost component, where outer aliases
    // stop.
    try {
        return read_component(bytes, nullptr);
    } catch (const ParseError& e) {
        return std::unexpected(std::string(e.what()));
    }
}

} // namespace qorva_plugin_wasm::runtime
