/*
 * Holds the expected signatures of the host and tool interfaces as type trees built in code. Small
 * helpers make the leaves, the `*_type` functions assemble records and a variant from them, and
 * two tables combine these into named signatures. Each accessor keeps its result in a
 * function-local static, so it is built on first use, once even with several threads calling, and
 * the returned reference stays valid until static destruction at exit.
 */
#include "runtime/world.hpp"

namespace qorva_plugin_wasm::runtime::world {

namespace {

// Makes a new node on each call; since `equal` compares structure, it does not matter that two
// string fields point to different objects.
ValTypePtr str() { return primitive(TypeKind::String); }
ValTypePtr bytes() { return list_of(primitive(TypeKind::U8)); }

FuncTypePtr func(std::vector<Field> params, ValTypePtr result = nullptr) {
    auto f = std::make_shared<FuncType>();
    f->params = std::move(params);
    // Without a result the list stays empty instead of holding a null: `same_results` compares
    // sizes first, so zero entries and one null entry would not match.
    if (result) f->results.push_back(std::move(result));
    return f;
}

} // namespace

const ValTypePtr& request_type() {
    // Field names and their order belong to the type as `equal` sees it, so renaming or moving one
    // here makes components with the former layout mismatch.
    static const ValTypePtr t = record_of({{"method", str()},
                                           {"url", str()},
                                           {"headers-json", str()},
                                           {"body", option_of(bytes())},
                                           {"timeout-ms", option_of(primitive(TypeKind::U32))}});
    return t;
}

const ValTypePtr& response_type() {
    static const ValTypePtr t =
        record_of({{"status", primitive(TypeKind::U16)}, {"headers-json", str()}, {"body", bytes()}});
    return t;
}

const ValTypePtr& tool_input_type() {
    static const ValTypePtr t =
        record_of({{"input", str()}, {"call-id", str()}, {"source-agent", option_of(str())}});
    return t;
}

const ValTypePtr& tool_output_type() {
    static const ValTypePtr t =
        record_of({{"stdout", str()}, {"structured", option_of(str())}, {"is-error", primitive(TypeKind::Bool)}});
    return t;
}

const ValTypePtr& tool_category_type() {
    // The position of a case is its discriminant: `utility` is 0 and `other`, the one case with a
    // payload, is 5. Inserting a case earlier shifts the numbers after it.
    static const ValTypePtr t = variant_of({{"utility", nullptr},
                                            {"mutation", nullptr},
                                            {"navigation", nullptr},
                                            {"exec", nullptr},
                                            {"retrieval", nullptr},
                                            {"other", str()}});
    return t;
}

const ValTypePtr& tool_metadata_type() {
    static const ValTypePtr t = record_of({{"name", str()},
                                           {"description", str()},
                                           {"input-schema", str()},
                                           {"category", tool_category_type()},
                                           {"is-deferred", primitive(TypeKind::Bool)},
                                           {"max-result-size", primitive(TypeKind::U64)},
                                           {"caps-version", primitive(TypeKind::U32)}});
    return t;
}

const std::vector<NamedFunc>& host_functions() {
    static const std::vector<NamedFunc> fs = {
        {"log", func({{"level", str()}, {"message", str()}})},
        {"now-millis", func({}, primitive(TypeKind::U64))},
        {"workspace-read", func({{"path", str()}}, result_of(bytes(), str()))},
        {"workspace-write", func({{"path", str()}, {"contents", bytes()}}, result_of(nullptr, str()))},
        {"http-request", func({{"req", request_type()}}, result_of(response_type(), str()))},
        {"secret-exists", func({{"secret-name", str()}}, primitive(TypeKind::Bool))},
        {"tool-invoke", func({{"alias", str()}, {"input", str()}}, result_of(str(), str()))},
        {"emit-message", func({{"role", str()}, {"content", str()}})},
        {"is-cancelled", func({}, primitive(TypeKind::Bool))},
    };
    return fs;
}

const std::vector<NamedFunc>& tool_functions() {
    static const std::vector<NamedFunc> fs = {
        {"execute", func({{"call", tool_input_type()}}, result_of(tool_output_type(), str()))},
        {"schema", func({}, str())},
        {"description", func({}, str())},
        {"metadata", func({}, tool_metadata_type())},
    };
    return fs;
}

} // namespace qorva_plugin_wasm::runtime::world
