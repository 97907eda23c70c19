/*
 * Builds a running component by executing its definitions in order against a core store, then
 * calls its exported functions. Host interfaces become named arguments, and each component run
 * fills a frame of index spaces that later definitions address by position. Functions pass between
 * the component level and the core level through lifting, which wraps a core function, and
 * lowering, which registers a store callback. Values cross between memories as `Value` objects, so
 * caller and callee need no shared memory. Failures travel as thrown `Error` or `Trap` inside, and
 * the public methods turn them into unexpected results. An instance keeps a plain pointer to its
 * store, so the store must outlive every call made through it.
 */
#include "runtime/instance.hpp"

#include "runtime/abi.hpp"

#include <fmt/format.h>

#include <map>

namespace qorva_plugin_wasm::runtime {

using qorva_base::Error;

// One component-level function, either backed by the host or lifted from a core function. When
// `host` is set the core fields keep their defaults and must not be used, so code that may meet
// both kinds tests `host` first.
struct ComponentInstance::Func {
    FuncTypePtr type;
    // Not owned: it points into the `m_interfaces` of the instance that created it, so that list
    // must neither change nor go away while the function can still be called.
    const HostFunction* host = nullptr; // set for host functions
    core::Extern core_func;             // lifted functions
    // The three options stay empty when the lift did not name them. They belong to the callee's
    // side; a lowered function carries the caller's memory and realloc separately.
    std::optional<core::Extern> memory;
    std::optional<core::Extern> realloc;
    std::optional<core::Extern> post_return;
};

// A named thing that can be exported or passed as an argument. `sort` tells which pointer is
// filled: `func` for functions, `instance` for instances, and neither for other sorts. Instance
// maps are shared and const, so aliasing one costs a pointer copy.
struct ComponentInstance::Item {
    Sort sort = Sort::Func;
    FuncHandle func;
    std::shared_ptr<const std::map<std::string, Item>> instance;
};

using ItemMap = std::map<std::string, ComponentInstance::Item>;
using CoreExports = std::map<std::string, core::Extern>;

// The index spaces of one component while its definitions run. A position in a vector is the index
// that later definitions use, so entries are only appended; removing or reordering one would
// redirect every later reference.
struct ComponentInstance::Frame {
    std::vector<std::shared_ptr<const CoreExports>> core_instances;
    std::vector<core::Extern> core_funcs;
    std::vector<core::Extern> core_tables;
    std::vector<core::Extern> core_memories;
    std::vector<core::Extern> core_globals;
    std::vector<FuncHandle> funcs;
    std::vector<std::shared_ptr<const ItemMap>> instances;
    ItemMap exports;
};

namespace {

// Running totals for a whole instantiation, nested components included, compared with
// `InstanceLimits` before each core module is instantiated.
struct Counts {
    std::size_t instances = 0;
    std::size_t tables = 0;
    std::size_t memories = 0;
};

// Bounds-checked lookup for indices taken from the component: with three entries, index 2 works
// and index 3 throws. The reference points into the vector, so it must not be used after something
// is appended to that same space.
template <typename T>
const T& at(const std::vector<T>& space, std::uint32_t index, const char* what) {
    if (index >= space.size()) throw Error(fmt::format("{} index {} out of bounds", what, index));
    return space[index];
}

// Sorts other than table, memory and global fall through to the function space. `kind_of` has the
// same default, and the two must stay in step because the core alias case picks the space with one
// and checks the kind with the other.
std::vector<core::Extern>& core_space(ComponentInstance::Frame& f, CoreSort sort) {
    switch (sort) {
    case CoreSort::Table: return f.core_tables;
    case CoreSort::Memory: return f.core_memories;
    case CoreSort::Global: return f.core_globals;
    default: return f.core_funcs;
    }
}

core::ExternKind kind_of(CoreSort sort) {
    switch (sort) {
    case CoreSort::Table: return core::ExternKind::Table;
    case CoreSort::Memory: return core::ExternKind::Memory;
    case CoreSort::Global: return core::ExternKind::Global;
    default: return core::ExternKind::Func;
    }
}

// Packs the parameters into one tuple type, used when they travel through memory instead of as
// flat values. Field order is parameter order, which is what lets the argument list serve directly
// as the tuple's items.
ValTypePtr tuple_of(const std::vector<Field>& params) {
    auto t = std::make_shared<ValType>();
    t->kind = TypeKind::Tuple;
    for (const auto& p : params) t->fields.push_back(Field{"", p.type});
    return t;
}

std::vector<ValTypePtr> param_types(const FuncType& type) {
    std::vector<ValTypePtr> out;
    for (const auto& p : type.params) out.push_back(p.type);
    return out;
}

std::vector<Value> call_func(core::Store& store, const ComponentInstance::Func& func, const std::vector<Value>& args);

// Calls a lifted function: lowers the arguments into its memory, runs it, lifts the results and
// runs its post-return.
std::vector<Value> call_lifted(core::Store& store, const ComponentInstance::Func& func, const std::vector<Value>& args) {
    const FuncType& type = *func.type;
    // This context uses the memory and realloc of the function being called. The last field, the
    // copy budget, is null here, while `lower` supplies one for data moving on the caller's side.
    AbiContext ctx{&store, func.memory, func.realloc, nullptr};
    std::vector<core::RawValue> flat_args;
    const auto params = param_types(type);
    // The limit counts flat core values, not declared parameters: a string alone takes two, a
    // pointer and a length. Above the limit the arguments are written to guest memory as one tuple
    // and a single pointer is passed.
    if (flatten_all(params).size() > max_flat_params) {
        auto tuple = tuple_of(type.params);
        std::uint32_t ptr = allocate(ctx, alignment(*tuple), size_of(*tuple));
        // The qualification is needed because the parameter named `store` hides the function of
        // that name.
        runtime::store(ctx, *tuple, Value::of_items(args), ptr);
        flat_args.push_back(ptr);
    } else {
        // Flat values are appended parameter by parameter, so their order matches the core
        // signature. The caller must supply one value for each parameter.
        for (std::size_t i = 0; i < params.size(); ++i) lower_flat(ctx, *params[i], args.at(i), flat_args);
    }
    std::vector<core::RawValue> raw;
    std::string error;
    if (!store.call(func.core_func, flat_args, raw, error)) throw Trap{error};
    std::vector<Value> results;
    if (!type.results.empty()) {
        const ValType& result = *type.results[0];
        std::vector<core::ValueType> flat;
        flatten(result, flat);
        // A result too wide to return flat comes back as one pointer to where the callee stored
        // it, hence the check for exactly one raw value.
        if (flat.size() > max_flat_results) {
            if (raw.size() != 1) throw Trap{"canonical ABI: export returned the wrong number of values"};
            // An i32 occupies the low 32 bits of a raw value, so the upper half is masked off:
            // 0x100000010 becomes 16. With an alignment of 8 that pointer passes, while 12 leaves
            // a remainder of 4 and traps.
            const std::uint64_t ptr = raw[0] & 0xffffffffu;
            if (ptr % alignment(result) != 0) throw Trap{"canonical ABI: return pointer not aligned"};
            results.push_back(load(ctx, result, ptr));
        } else {
            std::size_t pos = 0;
            results.push_back(lift_flat(ctx, result, raw, pos));
        }
    }
    // Runs only after the results have been lifted into `Value` objects, because post-return may
    // release the memory they were read from. It receives the same raw values that the core
    // function returned.
    if (func.post_return) {
        std::vector<core::RawValue> ignored;
        if (!store.call(*func.post_return, raw, ignored, error)) throw Trap{error};
    }
    return results;
}

std::vector<Value> call_func(core::Store& store, const ComponentInstance::Func& func, const std::vector<Value>& args) {
    // A host handler works on a copy of the arguments, and its failure is rethrown as a trap, so
    // callers see host and guest failures alike. The number of results is not checked here;
    // `lower` does that.
    if (func.host) {
        std::vector<Value> params = args;
        auto results = func.host->handler(params);
        if (!results) throw Trap{results.error()};
        return std::move(*results);
    }
    return call_lifted(store, func, args);
}

// The core function that a `canon lower` makes of `target`.
core::Extern lower(core::Store& store, ComponentInstance::FuncHandle target, std::optional<core::Extern> memory,
                   std::optional<core::Extern> realloc) {
    // The core signature is fixed now, from the target's type, and the callback registered below
    // decodes its raw arguments by the same two flags. Both sides must change together.
    const FuncType& type = *target->type;
    const auto params = param_types(type);
    const auto flat_params = flatten_all(params);
    std::vector<core::ValueType> flat_results;
    if (!type.results.empty()) flatten(*type.results[0], flat_results);
    const bool params_in_memory = flat_params.size() > max_flat_params;
    const bool results_in_memory = flat_results.size() > max_flat_results;

    core::FuncSignature signature;
    // For example, flat parameters i32 and i64 with a result that must go through memory give the
    // signature (i32, i64, i32) with no results; the last i32 is the address the caller provides
    // for the result. With parameters in memory as well, it is just (i32, i32).
    signature.params = params_in_memory ? std::vector<core::ValueType>{core::ValueType::I32} : flat_params;
    if (results_in_memory) signature.params.push_back(core::ValueType::I32);
    else signature.results = flat_results;
    const std::size_t arg_count = signature.params.size();

    // Everything is captured by value because the callback lives in the store long after this
    // function returns. The captured handle keeps the target alive, but not the host function a
    // host target points to.
    return store.host_function(signature, [target, memory, realloc, params, params_in_memory, results_in_memory,
                                           arg_count](core::Store& s, const core::RawValue* raw,
                                                      core::RawValue* out) -> std::string {
        try {
            // A fresh budget for each call, shared by reading the arguments and writing the result
            // since both go through the same context.
            std::uint64_t budget = host_copy_budget;
            AbiContext ctx{&s, memory, realloc, &budget};
            // The raw pointer carries no length, so the count from the signature bounds every read
            // of the arguments.
            const std::span<const core::RawValue> flat(raw, arg_count);
            std::vector<Value> args;
            if (params_in_memory) {
                auto tuple = tuple_of(target->type->params);
                const std::uint64_t ptr = flat[0] & 0xffffffffu;
                if (ptr % alignment(*tuple) != 0) throw Trap{"canonical ABI: parameter pointer not aligned"};
                args = load(ctx, *tuple, ptr).items;
            } else {
                // `pos` moves on through the flat values as each parameter is lifted: an i32
                // followed by a string takes it from 0 to 1 and then to 3.
                std::size_t pos = 0;
                for (const auto& p : params) args.push_back(lift_flat(ctx, *p, flat, pos));
            }
            // The target may be a host function or a function lifted by another component. In the
            // second case the arguments are lowered again into that component's memory, and its
            // results come back as values to be written into the caller's memory below.
            std::vector<Value> results = call_func(s, *target, args);
            if (target->type->results.empty()) return {};
            const ValType& result = *target->type->results[0];
            if (results.size() != 1) throw Trap{"host function answered the wrong number of results"};
            if (results_in_memory) {
                // The return address is the last parameter, at index 2 in a three-parameter
                // signature, whether or not the other parameters went through memory.
                const std::uint64_t retptr = flat[arg_count - 1] & 0xffffffffu;
                if (retptr % alignment(result) != 0) throw Trap{"canonical ABI: return pointer not aligned"};
                runtime::store(ctx, result, results[0], retptr);
            } else {
                std::vector<core::RawValue> lowered;
                lower_flat(ctx, result, results[0], lowered);
                // Only one output slot is written, so this branch relies on a result within
                // `max_flat_results` being a single core value.
                out[0] = lowered.at(0);
            }
            return {};
        } catch (const Trap& t) {
            // The store reads an empty text as success, so a trap without a message must be given
            // one, or the guest would carry on after a failed call.
            return t.message.empty() ? std::string("trap") : t.message;
        }
    });
}

// Resolves a sort and index to an item. For sorts other than function and instance only `sort` is
// filled in, so users must check it before following either pointer.
ComponentInstance::Item item_of(const ComponentInstance::Frame& frame, const SortIndex& si) {
    ComponentInstance::Item item;
    item.sort = si.sort;
    switch (si.sort) {
    case Sort::Func: item.func = at(frame.funcs, si.index, "function"); break;
    case Sort::Instance: item.instance = at(frame.instances, si.index, "instance"); break;
    default: break; // types, components and modules are resolved statically
    }
    return item;
}

bool same_func_type(const FuncType& a, const FuncType& b) { return same_params(a, b) && same_results(a, b); }

// Executes component definitions, recursing for nested components. One runner serves the whole
// tree, which makes the resource limits apply to the total and not to each component separately.
class Runner {
public:
    Runner(core::Store& store, const InstanceLimits& limits, std::vector<std::shared_ptr<ComponentInstance::Frame>>& frames)
        : m_store(store), m_limits(limits), m_frames(frames) {}

    // Runs one component and returns its frame. `args` is all it can import, and `root` only
    // selects the wording when an import is missing.
    std::shared_ptr<ComponentInstance::Frame> run(const Component& c, const ItemMap& args, bool root) {
        auto frame = std::make_shared<ComponentInstance::Frame>();
        // Registered before any definition runs, so nested frames follow their parent in the list.
        // `f` stays valid while nested runs grow that list, because the frame itself is on the
        // heap.
        m_frames.push_back(frame);
        ComponentInstance::Frame& f = *frame;
        // Order matters: each definition may look up only what earlier ones appended, and an index
        // that is not filled yet is reported as out of bounds.
        for (const Definition& d : c.definitions) {
            switch (d.kind) {
            case Definition::Kind::CoreInstantiate: core_instantiate(c, d, f); break;
            case Definition::Kind::CoreExports: {
                auto exports = std::make_shared<CoreExports>();
                for (const auto& [name, si] : d.args) {
                    (*exports)[name] = at(core_space(f, si.core), si.index, "core item");
                }
                f.core_instances.push_back(exports);
                break;
            }
            case Definition::Kind::Instantiate: {
                ItemMap nested_args;
                for (const auto& [name, si] : d.args) nested_args[name] = item_of(f, si);
                // The nested component sees only the arguments named here, not the parent's index
                // spaces. In return the parent gets a copy of its exports map and nothing else
                // from its frame.
                auto nested = run(*at(c.components, d.index, "component"), nested_args, false);
                f.instances.push_back(std::make_shared<const ItemMap>(nested->exports));
                break;
            }
            case Definition::Kind::Exports: {
                auto map = std::make_shared<ItemMap>();
                for (const auto& [name, si] : d.args) {
                    // Other sorts have nothing to hold at run time, so they are left out, and a
                    // later alias can find only functions and instances here.
                    if (si.sort == Sort::Func || si.sort == Sort::Instance) (*map)[name] = item_of(f, si);
                }
                f.instances.push_back(map);
                break;
            }
            case Definition::Kind::AliasExport: {
                const auto& instance = at(f.instances, d.index, "instance");
                auto it = instance->find(d.name);
                if (it == instance->end()) throw Error(fmt::format("instance has no export `{}`", d.name));
                if (d.item.sort == Sort::Func) {
                    if (it->second.sort != Sort::Func) throw Error(fmt::format("export `{}` is not a function", d.name));
                    f.funcs.push_back(it->second.func);
                } else {
                    if (it->second.sort != Sort::Instance) throw Error(fmt::format("export `{}` is not an instance", d.name));
                    f.instances.push_back(it->second.instance);
                }
                break;
            }
            case Definition::Kind::AliasCoreExport: {
                const auto& instance = at(f.core_instances, d.index, "core instance");
                auto it = instance->find(d.name);
                if (it == instance->end()) throw Error(fmt::format("core instance has no export `{}`", d.name));
                // The export's real kind must match the space it is about to join; otherwise a
                // memory, say, could later be picked up by index as a function.
                if (it->second.kind != kind_of(d.item.core)) throw Error(fmt::format("core export `{}` has another kind", d.name));
                core_space(f, d.item.core).push_back(it->second);
                break;
            }
            case Definition::Kind::Lift: {
                auto func = std::make_shared<ComponentInstance::Func>();
                // The option indices refer to this frame's core spaces and are resolved once, so
                // calls later need no lookup and no frame.
                func->type = d.func_type;
                func->core_func = at(f.core_funcs, d.index, "core function");
                if (d.options.memory) func->memory = at(f.core_memories, *d.options.memory, "core memory");
                if (d.options.realloc) func->realloc = at(f.core_funcs, *d.options.realloc, "core function");
                if (d.options.post_return) func->post_return = at(f.core_funcs, *d.options.post_return, "core function");
                f.funcs.push_back(func);
                break;
            }
            case Definition::Kind::Lower: {
                std::optional<core::Extern> memory;
                std::optional<core::Extern> realloc;
                if (d.options.memory) memory = at(f.core_memories, *d.options.memory, "core memory");
                if (d.options.realloc) realloc = at(f.core_funcs, *d.options.realloc, "core function");
                // A lowered function joins the core function space, where core modules can import
                // it through a bundle of core exports.
                f.core_funcs.push_back(lower(m_store, at(f.funcs, d.index, "function"), memory, realloc));
                break;
            }
            case Definition::Kind::Import: import(d, args, f, root); break;
            case Definition::Kind::Export: {
                ComponentInstance::Item item = item_of(f, d.item);
                // An export also takes a new index in its space: with two functions present,
                // exporting function 0 makes it reachable as index 2 as well. Skipping the append
                // would shift every later index.
                f.exports[d.name] = item;
                if (item.sort == Sort::Func) f.funcs.push_back(item.func);
                if (item.sort == Sort::Instance) f.instances.push_back(item.instance);
                break;
            }
            }
        }
        return frame;
    }

private:
    void core_instantiate(const Component& c, const Definition& d, ComponentInstance::Frame& f) {
        const auto& module = *at(c.modules, d.index, "core module");
        // All three limits are checked before the store is touched, so a module that goes over one
        // is not instantiated. Each limit is inclusive: with a maximum of 2, the third instance
        // throws and reports 3.
        if (++m_counts.instances > m_limits.max_instances) {
            throw Error(fmt::format("resource limit exceeded: instance count too high at {}", m_counts.instances));
        }
        m_counts.tables += module.table_initial_elements().size();
        if (m_counts.tables > m_limits.max_tables) {
            throw Error(fmt::format("resource limit exceeded: table count too high at {}", m_counts.tables));
        }
        // Only memories a module defines itself count. With a maximum of 1, a second module that
        // imports the first one's memory passes, while one that defines its own brings the total
        // to 2 and throws.
        m_counts.memories += module.memory_initial_bytes().size();
        if (m_counts.memories > m_limits.max_memories) {
            throw Error(fmt::format("resource limit exceeded: memory count too high at {}", m_counts.memories));
        }
        std::map<std::string, std::shared_ptr<const CoreExports>> args;
        for (const auto& [name, si] : d.args) args[name] = at(f.core_instances, si.index, "core instance");
        std::vector<core::Extern> imports;
        // The store expects imports in the order of `module.imports()`, so the list is built by
        // walking that order and looking up each name in two steps: first the argument, then its
        // export.
        for (const auto& import : module.imports()) {
            auto it = args.find(import.module);
            if (it == args.end()) throw Error(fmt::format("core instantiation argument `{}` missing", import.module));
            auto e = it->second->find(import.name);
            if (e == it->second->end()) {
                throw Error(fmt::format("unknown import: `{}::{}` has not been defined", import.module, import.name));
            }
            imports.push_back(e->second);
        }
        std::vector<core::Extern> exports;
        std::string error;
        if (!m_store.instantiate(module, imports, exports, error)) throw Error(error);
        auto map = std::make_shared<CoreExports>();
        // Names come from the module and objects from the store, paired by position, so both lists
        // must have the same order.
        for (std::size_t i = 0; i < exports.size(); ++i) (*map)[module.exports()[i].name] = exports[i];
        f.core_instances.push_back(map);
    }

    // Binds one import to the argument of the same name after checking its type, then appends it
    // to the function or instance space. A function must match the declared type itself; an
    // instance is checked member by member.
    void import(const Definition& d, const ItemMap& args, ComponentInstance::Frame& f, bool root) {
        auto it = args.find(d.name);
        if (it == args.end()) {
            // Any declared sort other than function is treated as an instance, here and in the
            // checks below.
            const char* what = d.extern_type.sort == Sort::Func ? "function" : "instance";
            if (root) {
                throw Error(fmt::format("component imports {} `{}`, but a matching implementation was not found in the linker",
                                        what, d.name));
            }
            throw Error(fmt::format("missing instantiation argument `{}`", d.name));
        }
        const ComponentInstance::Item& item = it->second;
        if (d.extern_type.sort == Sort::Func) {
            if (item.sort != Sort::Func || !same_func_type(*item.func->type, *d.extern_type.func)) {
                throw Error(fmt::format("function implementation of `{}` has the wrong type", d.name));
            }
            f.funcs.push_back(item.func);
            return;
        }
        if (item.sort != Sort::Instance) throw Error(fmt::format("import `{}` expects an instance", d.name));
        // Each function the import declares must be present with a matching type. Other declared
        // sorts are skipped, and extra members of the supplied instance are ignored.
        for (const auto& [name, ext] : d.extern_type.instance->exports) {
            if (ext.sort != Sort::Func) continue;
            auto member = item.instance->find(name);
            if (member == item.instance->end() || member->second.sort != Sort::Func) {
                // The messages are nested from the import down to the missing member, so the
                // innermost one names the actual cause.
                throw Error(fmt::format("component imports instance `{}`, but a matching implementation was not found in "
                                        "the linker",
                                        d.name),
                            Error(fmt::format("instance export `{}` has the wrong type", name),
                                  Error(fmt::format("function implementation is missing: `{}`", name))));
            }
            if (!same_func_type(*member->second.func->type, *ext.func)) {
                throw Error(fmt::format("component imports instance `{}`, but a matching implementation was not found in "
                                        "the linker",
                                        d.name),
                            Error(fmt::format("instance export `{}` has the wrong type", name),
                                  Error("type mismatch with parameters or results")));
            }
        }
        f.instances.push_back(item.instance);
    }

    // The references belong to the caller of `run` and must outlive the runner; only the counts
    // are its own.
    core::Store& m_store;
    const InstanceLimits& m_limits;
    std::vector<std::shared_ptr<ComponentInstance::Frame>>& m_frames;
    Counts m_counts;
};

} // namespace

ComponentInstance::~ComponentInstance() = default;

// Wraps each host interface as an instance argument and runs the root component. On failure the
// partly built instance is dropped, but whatever was already created in the store remains there,
// so a store should not be reused after an error.
std::expected<std::unique_ptr<ComponentInstance>, Error>
ComponentInstance::instantiate(const Component& component, const std::vector<HostInterface>& interfaces,
                               core::Store& store, const InstanceLimits& limits) {
    std::unique_ptr<ComponentInstance> instance(new ComponentInstance());
    instance->m_store = &store;
    instance->m_interfaces = interfaces;
    ItemMap args;
    for (const HostInterface& interface : instance->m_interfaces) {
        auto map = std::make_shared<ItemMap>();
        for (const HostFunction& host : interface.functions) {
            auto func = std::make_shared<Func>();
            func->type = host.type;
            // The loop walks `m_interfaces`, not the parameter, so this address stays good for the
            // life of the instance. Lowered functions in the store reach the host through it, so
            // the instance must also live as long as guest code can run.
            func->host = &host;
            (*map)[host.name] = Item{Sort::Func, func, nullptr};
        }
        args[interface.name] = Item{Sort::Instance, nullptr, map};
    }
    try {
        Runner runner(store, limits, instance->m_frames);
        instance->m_root = runner.run(component, args, /*root=*/true);
    } catch (const Error& e) {
        return std::unexpected(e);
    } catch (const Trap& t) {
        return std::unexpected(Error(t.message));
    }
    return instance;
}

// Looks up a function in two steps, exported instance and then member, and returns its handle only
// if the type matches. Functions exported directly by the root are not found this way. Needs an
// instance that `instantiate` completed, since it reads the root frame.
std::expected<ComponentInstance::FuncHandle, Error>
ComponentInstance::typed_export(const std::string& instance, const std::string& func, const FuncType& expected) const {
    auto it = m_root->exports.find(instance);
    if (it == m_root->exports.end() || it->second.sort != Sort::Instance) {
        return std::unexpected(Error(fmt::format("no exported instance named `{}`", instance)));
    }
    auto member = it->second.instance->find(func);
    if (member == it->second.instance->end()) {
        return std::unexpected(Error(fmt::format("instance export `{}` does not have export `{}`", instance, func)));
    }
    if (member->second.sort != Sort::Func) {
        return std::unexpected(Error(fmt::format("export `{}` is not a function", func)));
    }
    const FuncHandle& handle = member->second.func;
    // A component can re-export a host function it imported. Such a handle has no core function
    // behind it, and `call` goes straight to the lifted path, so it is refused here.
    if (handle->host) return std::unexpected(Error(fmt::format("export `{}` is not a function of this component", func)));
    // Parameters and results are compared separately so that the error can say which side differs.
    if (!same_params(*handle->type, expected)) {
        return std::unexpected(Error("failed to convert function to given type", Error("type mismatch with parameters")));
    }
    if (!same_results(*handle->type, expected)) {
        return std::unexpected(Error("failed to convert function to given type", Error("type mismatch with results")));
    }
    return handle;
}

// Expects a handle from `typed_export`, because it does not test for host functions, and arguments
// that fit the function's type. A trap, including one for spent fuel or a passed deadline, comes
// back as its message.
std::expected<std::vector<Value>, std::string> ComponentInstance::call(const FuncHandle& func,
                                                                       const std::vector<Value>& args) {
    try {
        return call_lifted(*m_store, *func, args);
    } catch (const Trap& t) {
        return std::unexpected(t.message);
    }
}

} // namespace qorva_plugin_wasm::runtime
