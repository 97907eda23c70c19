// Built as C++17: wabt's headers do not compile as C++20 or later with g++ 12.
#include "runtime/core_engine.hpp"

#include <wabt/binary-reader-ir.h>
#include <wabt/binary-reader.h>
#include <wabt/binary-writer.h>
#include <wabt/cast.h>
#include <wabt/error-formatter.h>
#include <wabt/interp/binary-reader-interp.h>
#include <wabt/interp/interp.h>
#include <wabt/ir.h>
#include <wabt/stream.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace qorva_plugin_wasm::runtime::core {

namespace interp = wabt::interp;

namespace {

ValueType from_wabt(wabt::Type type) {
    switch (type) {
    case wabt::Type::I32: return ValueType::I32;
    case wabt::Type::I64: return ValueType::I64;
    case wabt::Type::F32: return ValueType::F32;
    case wabt::Type::F64: return ValueType::F64;
    case wabt::Type::V128: return ValueType::V128;
    case wabt::Type::ExternRef: return ValueType::ExternRef;
    // Any wabt type without a case of its own comes out as FuncRef, so the conversion does not
    // fail, but two different wabt types can end up as the same ValueType.
    default: return ValueType::FuncRef;
    }
}

wabt::Type to_wabt(ValueType type) {
    switch (type) {
    case ValueType::I32: return wabt::Type::I32;
    case ValueType::I64: return wabt::Type::I64;
    case ValueType::F32: return wabt::Type::F32;
    case ValueType::F64: return wabt::Type::F64;
    case ValueType::V128: return wabt::Type::V128;
    case ValueType::ExternRef: return wabt::Type::ExternRef;
    case ValueType::FuncRef: return wabt::Type::FuncRef;
    }
    // Reached only when no case matched, for example an integer cast to the enum that names no
    // enumerator.
    return wabt::Type::I32;
}

ExternKind from_wabt(wabt::ExternalKind kind) {
    switch (kind) {
    case wabt::ExternalKind::Func: return ExternKind::Func;
    case wabt::ExternalKind::Table: return ExternKind::Table;
    case wabt::ExternalKind::Memory: return ExternKind::Memory;
    case wabt::ExternalKind::Global: return ExternKind::Global;
    case wabt::ExternalKind::Tag: return ExternKind::Tag;
    }
    return ExternKind::Func;
}

FuncSignature signature_of(const interp::FuncType& type) {
    FuncSignature sig;
    for (auto t : type.params) sig.params.push_back(from_wabt(t));
    for (auto t : type.results) sig.results.push_back(from_wabt(t));
    return sig;
}

// Joins wabt's error list into one message for the caller, without the trailing newlines and
// spaces that would look odd inside a longer text.
std::string format_errors(const wabt::Errors& errors) {
    std::string text = wabt::FormatErrorsToString(errors, wabt::Location::Type::Binary);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    // The fallback keeps the message non-empty, so a failure without recorded errors still reports
    // something.
    return text.empty() ? std::string("invalid module") : text;
}

// --- The metering rewrite -------------------------------------------------------------------

const char* const refill_name = "refill";
const char* const grow_name = "memory_grow";

// Returns the index of a function type with exactly this signature. A missing one is appended at
// the end, so type indices already used by the module keep their meaning.
wabt::Index find_or_add_type(wabt::Module& module, const wabt::TypeVector& params, const wabt::TypeVector& results) {
    for (wabt::Index i = 0; i < module.types.size(); ++i) {
        // The type section can also hold struct or array types; the cast yields null for those and
        // they are passed over.
        auto* func_type = wabt::dyn_cast<wabt::FuncType>(module.types[i]);
        if (func_type && func_type->sig.param_types == params && func_type->sig.result_types == results) return i;
    }
    auto field = std::make_unique<wabt::TypeModuleField>();
    auto type = std::make_unique<wabt::FuncType>();
    type->sig.param_types = params;
    type->sig.result_types = results;
    field->type = std::move(type);
    module.AppendField(std::move(field));
    return static_cast<wabt::Index>(module.types.size() - 1);
}

// Shifts a function reference past newly inserted imports. With 3 function imports and 2 added,
// index 3 (the first defined function) becomes 5, while index 2, an import, stays as it is.
void bump(wabt::Var& var, wabt::Index first_defined, wabt::Index by) {
    if (var.is_index() && var.index() >= first_defined) var.set_index(var.index() + by);
}

// Rewrites function bodies in two passes: renumber() first moves the module's own references, then
// meter() inserts calls to the new imports. The order matters, because renumber() run afterwards
// would also shift the inserted calls. The index fields must be set before meter() runs.
struct Rewriter {
    wabt::Index first_defined = 0; // old count of function imports
    wabt::Index added = 0;
    wabt::Index refill_func = 0;
    wabt::Index grow_func = 0;
    wabt::Index counter_global = 0;

    // Nested bodies are expression lists of their own, so blocks, loops, both arms of an `if` and
    // catch clauses are visited recursively. Only direct function references change;
    // `call_indirect`, for instance, goes through a table and a type, and neither of those is
    // shifted.
    void renumber(wabt::ExprList& exprs) {
        for (wabt::Expr& expr : exprs) {
            switch (expr.type()) {
            case wabt::ExprType::Call: bump(wabt::cast<wabt::CallExpr>(&expr)->var, first_defined, added); break;
            case wabt::ExprType::ReturnCall:
                bump(wabt::cast<wabt::ReturnCallExpr>(&expr)->var, first_defined, added);
                break;
            case wabt::ExprType::RefFunc: bump(wabt::cast<wabt::RefFuncExpr>(&expr)->var, first_defined, added); break;
            case wabt::ExprType::Block: renumber(wabt::cast<wabt::BlockExpr>(&expr)->block.exprs); break;
            case wabt::ExprType::Loop: renumber(wabt::cast<wabt::LoopExpr>(&expr)->block.exprs); break;
            case wabt::ExprType::If: {
                auto* if_expr = wabt::cast<wabt::IfExpr>(&expr);
                renumber(if_expr->true_.exprs);
                renumber(if_expr->false_);
                break;
            }
            case wabt::ExprType::Try: {
                auto* try_expr = wabt::cast<wabt::TryExpr>(&expr);
                renumber(try_expr->block.exprs);
                for (auto& c : try_expr->catches) renumber(c.exprs);
                break;
            }
            default: break;
            }
        }
    }

    // Counts the instructions of `exprs` outside nested loops, meters every nested loop's body
    // and turns `memory.grow` into the growth import.
    std::uint64_t meter(wabt::ExprList& exprs) {
        // Take a body of `i32.const`, a loop holding two instructions, and `drop`. The result is
        // 3, since the loop counts as one instruction here. The loop body gets its own check
        // costing 2 + 1 = 3 per iteration, and rewrite() charges the function 3 + 1 = 4 on entry.
        std::uint64_t count = 0;
        for (auto it = exprs.begin(); it != exprs.end(); ++it) {
            ++count;
            wabt::Expr& expr = *it;
            switch (expr.type()) {
            case wabt::ExprType::Block: count += meter(wabt::cast<wabt::BlockExpr>(&expr)->block.exprs); break;
            case wabt::ExprType::Loop: {
                auto& body = wabt::cast<wabt::LoopExpr>(&expr)->block.exprs;
                std::uint64_t inner = meter(body);
                // A branch to a loop lands at the start of its body, so a check placed there runs
                // on every iteration. The body is metered first, so the check's own instructions
                // are not counted. The extra 1 keeps the cost above zero even for an empty body.
                insert_check(body, inner + 1);
                break;
            }
            case wabt::ExprType::If: {
                auto* if_expr = wabt::cast<wabt::IfExpr>(&expr);
                // Both arms are charged whichever one runs, because the cost is fixed before the
                // condition is known. Arms of 3 and 5 instructions add 8, plus 1 for the `if`
                // itself.
                count += meter(if_expr->true_.exprs) + meter(if_expr->false_);
                break;
            }
            case wabt::ExprType::Try: {
                auto* try_expr = wabt::cast<wabt::TryExpr>(&expr);
                count += meter(try_expr->block.exprs);
                for (auto& c : try_expr->catches) count += meter(c.exprs);
                break;
            }
            case wabt::ExprType::MemoryGrow: {
                // The call takes an i32 and returns an i32 just like `memory.grow`, so the
                // surrounding code still type-checks. It is built before the erase below, which
                // destroys `expr` and its location.
                auto call = std::make_unique<wabt::CallExpr>(wabt::Var(grow_func, expr.loc), expr.loc);
                it = exprs.erase(it);
                // insert() returns the position of the new call, so the loop's increment moves on
                // to the instruction that followed the old `memory.grow`.
                it = exprs.insert(it, std::move(call));
                break;
            }
            default: break;
            }
        }
        return count;
    }

    // counter -= cost; if counter < 0 { counter = refill() }
    void insert_check(wabt::ExprList& exprs, std::uint64_t cost) {
        // The sequence pops everything it pushes, so it can go in front of any body, including one
        // that starts with block parameters on the operand stack.
        wabt::ExprList check;
        check.push_back(std::make_unique<wabt::GlobalGetExpr>(wabt::Var(counter_global, wabt::Location())));
        check.push_back(std::make_unique<wabt::ConstExpr>(wabt::Const::I64(cost)));
        check.push_back(std::make_unique<wabt::BinaryExpr>(wabt::Opcode::I64Sub));
        check.push_back(std::make_unique<wabt::GlobalSetExpr>(wabt::Var(counter_global, wabt::Location())));
        check.push_back(std::make_unique<wabt::GlobalGetExpr>(wabt::Var(counter_global, wabt::Location())));
        check.push_back(std::make_unique<wabt::ConstExpr>(wabt::Const::I64(0)));
        // The comparison is signed, so an overdrawn counter shows up as negative. A counter of 4
        // with cost 4 drops to 0 and continues; a counter of 3 drops to -1 and asks for a refill.
        check.push_back(std::make_unique<wabt::CompareExpr>(wabt::Opcode::I64LtS));
        // The `if` has no result and an empty else arm. The value returned by the refill import is
        // stored in the counter inside the true arm.
        auto if_expr = std::make_unique<wabt::IfExpr>();
        if_expr->true_.exprs.push_back(std::make_unique<wabt::CallExpr>(wabt::Var(refill_func, wabt::Location())));
        if_expr->true_.exprs.push_back(std::make_unique<wabt::GlobalSetExpr>(wabt::Var(counter_global, wabt::Location())));
        check.push_back(std::move(if_expr));
        exprs.splice(exprs.begin(), check);
    }
};

// Adds one function import from the reserved module. The type index must already describe `params`
// and `results`, because both the index and the signature are recorded in the declaration.
void add_import(wabt::Module& module, const char* name, wabt::Index type_index, const wabt::TypeVector& params,
                const wabt::TypeVector& results) {
    auto field = std::make_unique<wabt::ImportModuleField>();
    auto import = std::make_unique<wabt::FuncImport>();
    import->module_name = reserved_module;
    import->field_name = name;
    import->func.decl.has_func_type = true;
    import->func.decl.type_var = wabt::Var(type_index, wabt::Location());
    import->func.decl.sig.param_types = params;
    import->func.decl.sig.result_types = results;
    // `module.imports` and `module.funcs` hold plain pointers, while the field owns the import.
    // The pointer is therefore taken before ownership moves away, and the field must end up in
    // `module.fields`.
    wabt::FuncImport* raw = import.get();
    field->import = std::move(import);
    module.imports.push_back(raw);
    // Imported functions come before defined ones in the function index space, so the new one goes
    // right after the existing imports. That moves every defined function up by one, which
    // rewrite() has already allowed for in the references.
    module.funcs.insert(module.funcs.begin() + module.num_func_imports, &raw->func);
    ++module.num_func_imports;
    module.fields.push_back(std::move(field));
}

// Prepares a parsed module for metered execution: unsupported features are refused, references
// renumbered, the two imports and the counter global added, and finally each defined body metered.
// On failure `error` is set and the module must not be used further.
bool rewrite(wabt::Module& module, std::string& error) {
    for (const wabt::Import* import : module.imports) {
        // Store::instantiate() recognises the host's own functions by this module name, so a
        // module may not use it for imports of its own.
        if (import->module_name == reserved_module) {
            error = std::string("import from reserved module `") + reserved_module + "`";
            return false;
        }
    }
    // The growth import carries no memory index and its host function works on the first memory,
    // so a module can have at most one, imported or defined.
    if (module.memories.size() > 1) {
        error = "multiple memories are not supported";
        return false;
    }
    for (const wabt::Memory* memory : module.memories) {
        // The growth import takes and returns an i32, which cannot carry a 64-bit page count.
        if (memory->page_limits.is_64) {
            error = "memory64 is not supported";
            return false;
        }
        if (memory->page_limits.is_shared) {
            error = "shared memories are not supported";
            return false;
        }
    }
    for (wabt::Table* table : module.tables) {
        auto& limits = table->elem_limits;
        // Gives each table an upper bound so that `table.grow` cannot pass it. Smaller declared
        // maximums are kept.
        if (!limits.has_max || limits.max > max_table_elements) {
            limits.has_max = true;
            // A table whose initial size is already above the limit gets that size as its maximum,
            // so the limits stay well-formed. For a table the module defines, Store::instantiate()
            // then refuses it with a clear message.
            limits.max = std::max<std::uint64_t>(max_table_elements, limits.initial);
        }
    }

    Rewriter rw;
    // With 3 function imports, refill becomes function 3, grow becomes 4, and the first defined
    // function moves from 3 to 5.
    rw.first_defined = module.num_func_imports;
    rw.added = 2;
    const wabt::TypeVector none;
    const wabt::TypeVector one_i64{wabt::Type::I64};
    const wabt::TypeVector one_i32{wabt::Type::I32};
    wabt::Index refill_type = find_or_add_type(module, none, one_i64);
    wabt::Index grow_type = find_or_add_type(module, one_i32, one_i32);

    // Renumber every reference to a defined function before the two imports take their places.
    for (wabt::Index i = module.num_func_imports; i < module.funcs.size(); ++i) rw.renumber(module.funcs[i]->exprs);
    for (wabt::Export* e : module.exports) {
        if (e->kind == wabt::ExternalKind::Func) bump(e->var, rw.first_defined, rw.added);
    }
    for (wabt::Var* start : module.starts) bump(*start, rw.first_defined, rw.added);
    for (wabt::ElemSegment* segment : module.elem_segments) {
        // Element segments and global initialisers can hold `ref.func`, so they need the same
        // shift as function bodies. Otherwise a table slot would point at the wrong function.
        for (auto& list : segment->elem_exprs) rw.renumber(list);
    }
    for (wabt::Global* global : module.globals) rw.renumber(global->init_expr);

    rw.refill_func = module.num_func_imports;
    add_import(module, refill_name, refill_type, none, one_i64);
    rw.grow_func = module.num_func_imports;
    add_import(module, grow_name, grow_type, one_i32, one_i32);

    auto global_field = std::make_unique<wabt::GlobalModuleField>();
    global_field->global.type = wabt::Type::I64;
    global_field->global.mutable_ = true;
    // The counter starts at 0, so the first check in a new instance goes negative and calls
    // refill. No metered body runs before the store has granted fuel.
    global_field->global.init_expr.push_back(std::make_unique<wabt::ConstExpr>(wabt::Const::I64(0)));
    module.AppendField(std::move(global_field));
    // The global is appended last, so the module's own global indices do not move. Each instance
    // has its own counter, but all instances of a store draw on the same fuel.
    rw.counter_global = static_cast<wabt::Index>(module.globals.size() - 1);

    // `num_func_imports` now includes the two added imports, so the loop starts at the first
    // function with a body.
    for (wabt::Index i = module.num_func_imports; i < module.funcs.size(); ++i) {
        wabt::Func* func = module.funcs[i];
        std::uint64_t count = rw.meter(func->exprs);
        rw.insert_check(func->exprs, count + 1);
    }
    return true;
}

} // namespace

// Filled once by compile() and only read afterwards. The lists beside `desc` are what callers see;
// `desc` itself still contains the two reserved imports.
struct CompiledModule::Impl {
    interp::ModuleDesc desc;
    std::vector<ImportInfo> imports;
    std::vector<ExportInfo> exports;
    // Initial sizes in bytes of the memories the module defines itself. Imported ones are listed
    // among the imports instead.
    std::vector<std::uint64_t> memories;
    std::vector<std::uint64_t> tables;
};

CompiledModule::CompiledModule(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
CompiledModule::~CompiledModule() = default;
const std::vector<ImportInfo>& CompiledModule::imports() const { return m_impl->imports; }
const std::vector<ExportInfo>& CompiledModule::exports() const { return m_impl->exports; }
const std::vector<std::uint64_t>& CompiledModule::memory_initial_bytes() const { return m_impl->memories; }
const std::vector<std::uint64_t>& CompiledModule::table_initial_elements() const { return m_impl->tables; }

// Parses the binary to wabt's editable form, rewrites it, serialises it again and loads those new
// bytes into the interpreter's form. `out` is assigned only on success; otherwise `error` says
// why.
bool CompiledModule::compile(const std::uint8_t* data, std::size_t size, std::shared_ptr<const CompiledModule>& out,
                             std::string& error) {
    wabt::Features features;
    wabt::Errors errors;
    wabt::Module module;
    const wabt::ReadBinaryOptions read_options(features, nullptr, /*read_debug_names=*/false,
                                               /*stop_on_first_error=*/true,
                                               /*fail_on_custom_section_error=*/false);
    if (wabt::Failed(wabt::ReadBinaryIr("module", data, size, read_options, &errors, &module))) {
        error = format_errors(errors);
        return false;
    }
    if (!rewrite(module, error)) return false;

    wabt::MemoryStream stream;
    const wabt::WriteBinaryOptions write_options(features, /*canonicalize_lebs=*/true, /*relocatable=*/false,
                                                 /*write_debug_names=*/false);
    if (wabt::Failed(wabt::WriteBinaryModule(&stream, &module, write_options))) {
        error = "metering rewrite failed";
        return false;
    }
    const auto& bytes = stream.output_buffer().data;

    auto impl = std::make_unique<Impl>();
    if (wabt::Failed(interp::ReadBinaryInterp("module", bytes.data(), bytes.size(), read_options, &errors,
                                              &impl->desc))) {
        error = format_errors(errors);
        return false;
    }
    for (const auto& import : impl->desc.imports) {
        // Hides the metering imports from callers. Store::instantiate() skips the same entries, so
        // the list a caller builds from imports() lines up by position.
        if (import.type.module == reserved_module) continue;
        ImportInfo info{import.type.module, import.type.name, from_wabt(import.type.type->kind), {}};
        // For tables, memories and globals the cast is null and the signature stays empty.
        if (auto* func = wabt::dyn_cast<interp::FuncType>(import.type.type.get())) info.func = signature_of(*func);
        impl->imports.push_back(std::move(info));
    }
    for (const auto& e : impl->desc.exports) {
        ExportInfo info{e.type.name, from_wabt(e.type.type->kind), {}};
        if (auto* func = wabt::dyn_cast<interp::FuncType>(e.type.type.get())) info.func = signature_of(*func);
        impl->exports.push_back(std::move(info));
    }
    for (const auto& memory : impl->desc.memories) impl->memories.push_back(memory.type.limits.initial * page_bytes);
    for (const auto& table : impl->desc.tables) impl->tables.push_back(table.type.limits.initial);
    out = std::make_shared<CompiledModule>(std::move(impl));
    return true;
}

// --- Stores ---------------------------------------------------------------------------------

struct Store::Impl {
    Impl(const std::atomic<std::uint64_t>& epoch_, std::uint64_t fuel_, std::uint64_t deadline_, StoreHooks hooks_)
        : epoch(epoch_), fuel(fuel_), deadline(deadline_), hooks(std::move(hooks_)) {}

    // Declared before the object pointers below, so it is destroyed after them. They unregister
    // from the store when released and need it to be still there.
    interp::Store store;
    // A reference to the caller's counter, which must outlive this store.
    const std::atomic<std::uint64_t>& epoch;
    // Fuel not yet handed out. Chunks already given to an instance's counter are no longer part of
    // it.
    std::uint64_t fuel;
    std::uint64_t deadline;
    StoreHooks hooks;
    // Keeps every object of the call alive until the store ends.
    std::vector<interp::Object::Ptr> keep;
    interp::HostFunc::Ptr refill;
    interp::HostFunc::Ptr grow;
};

Store::Store(const std::atomic<std::uint64_t>& epoch, std::uint64_t fuel, std::uint64_t deadline_epoch,
             StoreHooks hooks)
    : m_impl(std::make_unique<Impl>(epoch, fuel, deadline_epoch, std::move(hooks))) {
    // The callbacks capture the heap-allocated Impl, whose address does not change while the store
    // exists.
    Impl* impl = m_impl.get();
    impl->refill = interp::HostFunc::New(
        impl->store, interp::FuncType({}, {wabt::Type::I64}),
        [impl](interp::Thread& thread, const interp::Values&, interp::Values& results, interp::Trap::Ptr* trap) {
            // The epoch is looked at only when a counter runs out, so a passed deadline is noticed
            // at the next refill, not at once. It is tested before the fuel, so it is the error
            // reported when both have run out. Relaxed order is enough, as no other data is read
            // on the strength of this value.
            if (impl->epoch.load(std::memory_order_relaxed) >= impl->deadline) {
                *trap = interp::Trap::New(thread.store(), "interrupt: epoch deadline reached");
                return wabt::Result::Error;
            }
            // Without this trap an empty tank would hand out chunks of 0 and the module would
            // carry on running.
            if (impl->fuel == 0) {
                *trap = interp::Trap::New(thread.store(), "all fuel consumed");
                return wabt::Result::Error;
            }
            // The last chunk may be smaller. If the chunk size were 10, a fuel of 25 would be
            // handed out as 10, 10 and 5, and the next refill would trap.
            std::uint64_t chunk = std::min(impl->fuel, fuel_chunk);
            impl->fuel -= chunk;
            results[0] = interp::Value::Make(static_cast<interp::u64>(chunk));
            return wabt::Result::Ok;
        });
    impl->grow = interp::HostFunc::New(
        impl->store, interp::FuncType({wabt::Type::I32}, {wabt::Type::I32}),
        [impl](interp::Thread& thread, const interp::Values& params, interp::Values& results, interp::Trap::Ptr*) {
            const std::uint32_t delta = params[0].Get<interp::u32>();
            // Preset to -1, the failure value of `memory.grow`. Every refusal below just returns
            // Ok, so the module sees a failed growth instead of a trap.
            results[0] = interp::Value::Make(static_cast<interp::u32>(-1));
            interp::Instance* instance = thread.GetCallerInstance();
            if (!instance || instance->memories().empty()) return wabt::Result::Ok;
            auto memory = impl->store.UnsafeGet<interp::Memory>(instance->memories()[0]);
            const std::uint64_t old_pages = memory->PageSize();
            const std::uint64_t current = memory->ByteSize();
            // Computed in 64 bits, so even the largest 32-bit delta does not wrap. Growing 2 pages
            // by 3 asks the hook for 5 pages' worth of bytes.
            const std::uint64_t desired = (old_pages + delta) * page_bytes;
            // The hook can veto growth before anything is allocated. Without a hook, only the
            // memory's own limits apply.
            if (impl->hooks.memory_growth && !impl->hooks.memory_growth(current, desired)) return wabt::Result::Ok;
            if (wabt::Failed(memory->Grow(delta))) {
                // The growth hook has already agreed to the new size at this point, so this second
                // hook tells the host that the growth did not happen.
                if (impl->hooks.memory_grow_failed) impl->hooks.memory_grow_failed("memory growth beyond its maximum");
                return wabt::Result::Ok;
            }
            results[0] = interp::Value::Make(static_cast<interp::u32>(old_pages));
            return wabt::Result::Ok;
        });
}

Store::~Store() = default;

// Wraps a host callback as a WebAssembly function of this store. The wrapper keeps the Store's
// address, so the Store must not move or end while the function can still be called. A non-empty
// string from the callback becomes a trap with that message.
Extern Store::host_function(const FuncSignature& signature, HostCallback callback) {
    interp::ValueTypes params;
    interp::ValueTypes results;
    for (auto t : signature.params) params.push_back(to_wabt(t));
    for (auto t : signature.results) results.push_back(to_wabt(t));
    const FuncSignature sig = signature;
    auto func = interp::HostFunc::New(
        m_impl->store, interp::FuncType(params, results),
        [this, sig, callback = std::move(callback)](interp::Thread& thread, const interp::Values& in,
                                                    interp::Values& out, interp::Trap::Ptr* trap) {
            // Arguments travel as raw bits, not as converted numbers. An f32 of 1.0 arrives as
            // 0x3F800000, and memcpy copies the pattern without breaking aliasing rules.
            std::vector<RawValue> args(in.size());
            for (std::size_t i = 0; i < in.size(); ++i) {
                switch (sig.params[i]) {
                case ValueType::I32: args[i] = in[i].Get<interp::u32>(); break;
                case ValueType::F32: {
                    float f = in[i].Get<interp::f32>();
                    std::uint32_t bits;
                    std::memcpy(&bits, &f, 4);
                    args[i] = bits;
                    break;
                }
                case ValueType::F64: {
                    double d = in[i].Get<interp::f64>();
                    std::memcpy(&args[i], &d, 8);
                    break;
                }
                default: args[i] = in[i].Get<interp::u64>(); break;
                }
            }
            // Results start as zero, so a slot the callback leaves untouched returns 0.
            std::vector<RawValue> res(sig.results.size());
            std::string message = callback(*this, args.data(), res.data());
            if (!message.empty()) {
                *trap = interp::Trap::New(thread.store(), message);
                return wabt::Result::Error;
            }
            for (std::size_t i = 0; i < res.size(); ++i) {
                switch (sig.results[i]) {
                case ValueType::I32: out[i] = interp::Value::Make(static_cast<interp::u32>(res[i])); break;
                case ValueType::F32: {
                    std::uint32_t bits = static_cast<std::uint32_t>(res[i]);
                    float f;
                    std::memcpy(&f, &bits, 4);
                    out[i] = interp::Value::Make(f);
                    break;
                }
                case ValueType::F64: {
                    double d;
                    std::memcpy(&d, &res[i], 8);
                    out[i] = interp::Value::Make(d);
                    break;
                }
                default: out[i] = interp::Value::Make(static_cast<interp::u64>(res[i])); break;
                }
            }
            return wabt::Result::Ok;
        });
    // The returned Extern holds just an index. The entry in `keep` is what stops the object from
    // being collected while that index is in use.
    m_impl->keep.push_back(func);
    return Extern{ExternKind::Func, func.ref().index};
}

// Creates an instance from positional imports and returns its exports in module order. Size limits
// are checked first, before any object is created. On failure `error` is set, and `exports` is
// left as it was.
bool Store::instantiate(const CompiledModule& module, const std::vector<Extern>& imports,
                        std::vector<Extern>& exports, std::string& error) {
    Impl& impl = *m_impl;
    const auto& desc = module.impl().desc;
    for (std::uint64_t bytes : module.memory_initial_bytes()) {
        // The memory does not exist yet, so its current size is given as 0 and the whole initial
        // size counts as growth.
        if (impl.hooks.memory_growth && !impl.hooks.memory_growth(0, bytes)) {
            error = "memory limit exceeded: initial memory of " + std::to_string(bytes) + " bytes refused";
            return false;
        }
    }
    for (std::uint64_t elements : module.table_initial_elements()) {
        if (elements > max_table_elements) {
            error = "table limit exceeded: initial table of " + std::to_string(elements) + " elements refused";
            return false;
        }
    }
    // Must hold one reference for each entry of `desc.imports`, in the same order, with the host's
    // own functions filled in where the rewrite put them.
    interp::RefVec refs;
    std::size_t next = 0;
    for (const auto& import : desc.imports) {
        if (import.type.module == reserved_module) {
            // rewrite() adds only two imports under the reserved name, so whatever is not refill
            // is the growth function.
            refs.push_back(import.type.name == refill_name ? impl.refill.ref() : impl.grow.ref());
            continue;
        }
        if (next >= imports.size()) {
            error = "missing import " + import.type.module + "::" + import.type.name;
            return false;
        }
        // Imports are matched by position, not by name. The caller has to order them as
        // CompiledModule::imports() does.
        refs.push_back(interp::Ref{imports[next++].ref});
    }
    auto compiled = interp::Module::New(impl.store, desc);
    impl.keep.push_back(compiled);
    interp::Trap::Ptr trap;
    // This also runs the module's start function, which is metered like any other body and can
    // therefore trap here for lack of fuel.
    auto instance = interp::Instance::Instantiate(impl.store, compiled.ref(), refs, &trap);
    if (!instance) {
        error = trap ? trap->message() : std::string("instantiation failed");
        return false;
    }
    impl.keep.push_back(instance);
    exports.clear();
    for (std::size_t i = 0; i < instance->exports().size(); ++i) {
        // Entry i belongs to entry i of CompiledModule::exports(), which is where the names are
        // found.
        exports.push_back(Extern{from_wabt(desc.exports[i].type.type->kind), instance->exports()[i].index});
    }
    return true;
}

// The reference is resolved without a check, so `func` must be a function that came from this
// store.
FuncSignature Store::signature(Extern func) {
    auto f = m_impl->store.UnsafeGet<interp::Func>(interp::Ref{func.ref});
    return signature_of(f->type());
}

// Calls a function with raw-bit arguments, using the same encoding as host callbacks. `results` is
// replaced only once the call has succeeded; a trap leaves it unchanged and puts its message in
// `error`.
bool Store::call(Extern func, const std::vector<RawValue>& args, std::vector<RawValue>& results, std::string& error) {
    auto f = m_impl->store.UnsafeGet<interp::Func>(interp::Ref{func.ref});
    const interp::FuncType& type = f->type();
    // The loop below reads the parameter types by argument position, so the counts have to agree
    // first.
    if (args.size() != type.params.size()) {
        error = "wrong number of arguments";
        return false;
    }
    interp::Values params;
    for (std::size_t i = 0; i < args.size(); ++i) {
        switch (type.params[i]) {
        case wabt::Type::I32: params.push_back(interp::Value::Make(static_cast<interp::u32>(args[i]))); break;
        case wabt::Type::I64: params.push_back(interp::Value::Make(static_cast<interp::u64>(args[i]))); break;
        case wabt::Type::F32: {
            std::uint32_t bits = static_cast<std::uint32_t>(args[i]);
            float v;
            std::memcpy(&v, &bits, 4);
            params.push_back(interp::Value::Make(v));
            break;
        }
        case wabt::Type::F64: {
            double v;
            std::memcpy(&v, &args[i], 8);
            params.push_back(interp::Value::Make(v));
            break;
        }
        // Vectors and references have no raw form here, so such a function is refused before it
        // runs.
        default: error = "unsupported parameter type"; return false;
        }
    }
    interp::Values out;
    interp::Trap::Ptr trap;
    if (wabt::Failed(f->Call(m_impl->store, params, out, &trap))) {
        error = trap ? trap->message() : std::string("call failed");
        return false;
    }
    results.clear();
    for (std::size_t i = 0; i < out.size(); ++i) {
        switch (type.results[i]) {
        case wabt::Type::I32: results.push_back(out[i].Get<interp::u32>()); break;
        case wabt::Type::F32: {
            float v = out[i].Get<interp::f32>();
            std::uint32_t bits;
            std::memcpy(&bits, &v, 4);
            results.push_back(bits);
            break;
        }
        case wabt::Type::F64: {
            double v = out[i].Get<interp::f64>();
            RawValue bits;
            std::memcpy(&bits, &v, 8);
            results.push_back(bits);
            break;
        }
        case wabt::Type::I64: results.push_back(out[i].Get<interp::u64>()); break;
        // Found only after the function has run, so its side effects remain and `results` may
        // already hold the earlier values.
        default: error = "unsupported result type"; return false;
        }
    }
    return true;
}

// Growing the memory can move its bytes, so fetch this pointer again after any call that may run
// WebAssembly code.
std::uint8_t* Store::memory_data(Extern memory) {
    return m_impl->store.UnsafeGet<interp::Memory>(interp::Ref{memory.ref})->UnsafeData();
}

// The current size in bytes, not pages. It goes up when the module grows its memory, so bounds
// checks need a fresh value.
std::uint64_t Store::memory_size(Extern memory) {
    return m_impl->store.UnsafeGet<interp::Memory>(interp::Ref{memory.ref})->ByteSize();
}

// Counts whole chunks as spent once they are handed out. With a fuel of 100 and a chunk size of
// 10, this returns 90 right after the first refill, however few instructions have run.
std::uint64_t Store::fuel_remaining() const { return m_impl->fuel; }

} // namespace qorva_plugin_wasm::runtime::core
