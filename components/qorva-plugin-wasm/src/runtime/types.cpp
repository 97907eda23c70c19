/*
 * Builds component-model type descriptions as shared, immutable trees and compares two of them by
 * shape. A builder fills only the members its kind uses and leaves the rest null or empty, which
 * lets one comparison serve all kinds. The two `equal` overloads call each other: the pointer one
 * settles nulls, the other walks a node, and the signature checks apply them position by position.
 */
#include "runtime/types.hpp"

namespace qorva_plugin_wasm::runtime {

ValTypePtr primitive(TypeKind kind) {
    auto t = std::make_shared<ValType>();
    t->kind = kind;
    return t;
}

ValTypePtr list_of(ValTypePtr element) {
    auto t = std::make_shared<ValType>();
    t->kind = TypeKind::List;
    t->element = std::move(element);
    return t;
}

ValTypePtr option_of(ValTypePtr element) {
    auto t = std::make_shared<ValType>();
    t->kind = TypeKind::Option;
    t->element = std::move(element);
    return t;
}

// Either side may be null for a case without payload: `result_of(nullptr, x)` describes a success
// that carries nothing.
ValTypePtr result_of(ValTypePtr ok, ValTypePtr err) {
    auto t = std::make_shared<ValType>();
    t->kind = TypeKind::Result;
    t->ok = std::move(ok);
    t->err = std::move(err);
    return t;
}

ValTypePtr record_of(std::vector<Field> fields) {
    auto t = std::make_shared<ValType>();
    t->kind = TypeKind::Record;
    t->fields = std::move(fields);
    return t;
}

ValTypePtr variant_of(std::vector<Field> cases) {
    auto t = std::make_shared<ValType>();
    t->kind = TypeKind::Variant;
    t->fields = std::move(cases);
    return t;
}

bool equal(const ValTypePtr& a, const ValTypePtr& b) {
    // Null stands for "no type": two nulls match, a null and a type do not. Past this line both
    // pointers can be dereferenced.
    if (!a || !b) return !a && !b;
    return equal(*a, *b);
}

bool equal(const ValType& a, const ValType& b) {
    if (&a == &b) return true;
    if (a.kind != b.kind) return false;
    if (!equal(a.element, b.element) || !equal(a.ok, b.ok) || !equal(a.err, b.err)) return false;
    if (a.fields.size() != b.fields.size()) return false;
    for (std::size_t i = 0; i < a.fields.size(); ++i) {
        // Order counts: fields {a, b} and {b, a} already differ at index 0, even if their types
        // agree.
        if (a.fields[i].name != b.fields[i].name || !equal(a.fields[i].type, b.fields[i].type)) return false;
    }
    return true;
}

bool same_params(const FuncType& a, const FuncType& b) {
    if (a.params.size() != b.params.size()) return false;
    for (std::size_t i = 0; i < a.params.size(); ++i) {
        if (!equal(a.params[i].type, b.params[i].type)) return false;
    }
    return true;
}

bool same_results(const FuncType& a, const FuncType& b) {
    if (a.results.size() != b.results.size()) return false;
    for (std::size_t i = 0; i < a.results.size(); ++i) {
        if (!equal(a.results[i], b.results[i])) return false;
    }
    return true;
}

} // namespace qorva_plugin_wasm::runtime
