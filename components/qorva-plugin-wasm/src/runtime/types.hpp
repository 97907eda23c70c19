#pragma once
// Component-model value and function types, compared structurally, and the values that cross
// a component's boundary.
//
//     auto input = record({{"input", string_type()}, {"call-id", string_type()}});
//     bool same = equal(*input, *other);
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qorva_plugin_wasm::runtime {

enum class TypeKind : std::uint8_t {
    Bool, S8, U8, S16, U16, S32, U32, S64, U64, F32, F64, Char, String,
    List, Record, Tuple, Variant, Enum, Option, Result, Flags,
};

struct ValType;
using ValTypePtr = std::shared_ptr<const ValType>;

/// A record field or a variant case (case types may be null); tuple items have no name; enum
/// and flags labels have no type.
struct Field {
    std::string name;
    ValTypePtr type;
};

struct ValType {
    TypeKind kind = TypeKind::Bool;
    ValTypePtr element;        // list, option
    std::vector<Field> fields; // record, tuple, variant, enum, flags
    ValTypePtr ok;             // result
    ValTypePtr err;            // result
};

struct FuncType {
    std::vector<Field> params;
    std::vector<ValTypePtr> results; // none or one
};
using FuncTypePtr = std::shared_ptr<const FuncType>;

[[nodiscard]] ValTypePtr primitive(TypeKind kind);
[[nodiscard]] ValTypePtr list_of(ValTypePtr element);
[[nodiscard]] ValTypePtr option_of(ValTypePtr element);
[[nodiscard]] ValTypePtr result_of(ValTypePtr ok, ValTypePtr err);
[[nodiscard]] ValTypePtr record_of(std::vector<Field> fields);
[[nodiscard]] ValTypePtr variant_of(std::vector<Field> cases);

/// Structural equality: kinds, field, case and label names in order, element types.
[[nodiscard]] bool equal(const ValType& a, const ValType& b);
[[nodiscard]] bool equal(const ValTypePtr& a, const ValTypePtr& b);
/// Parameter types alone (names are not compared).
[[nodiscard]] bool same_params(const FuncType& a, const FuncType& b);
[[nodiscard]] bool same_results(const FuncType& a, const FuncType& b);

/// A value of some ValType. Scalars, discriminants and flags live in `bits` (floats as their
/// IEEE bits, signed integers sign-extended); strings and lists of u8/s8 in `bytes`; record
/// fields, tuple items, other list elements and a case's payload in `items`.
struct Value {
    std::uint64_t bits = 0;
    std::string bytes;
    std::vector<Value> items;

    [[nodiscard]] static Value of_bits(std::uint64_t bits) {
        Value v;
        v.bits = bits;
        return v;
    }
    [[nodiscard]] static Value of_bytes(std::string bytes) {
        Value v;
        v.bytes = std::move(bytes);
        return v;
    }
    [[nodiscard]] static Value of_items(std::vector<Value> items) {
        Value v;
        v.items = std::move(items);
        return v;
    }
    /// A case of a variant, option or result, with or without payload.
    [[nodiscard]] static Value of_case(std::uint64_t index) { return of_bits(index); }
    [[nodiscard]] static Value of_case(std::uint64_t index, Value payload) {
        Value v = of_bits(index);
        v.items.push_back(std::move(payload));
        return v;
    }
    friend bool operator==(const Value&, const Value&) = default;
};

} // namespace qorva_plugin_wasm::runtime
