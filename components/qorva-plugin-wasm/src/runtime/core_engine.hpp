#pragma once
// Core WebAssembly modules over wabt's interpreter, behind a header that names no wabt type (the
// wabt headers compile as C++17 only; this header serves both sides).
//
//     std::shared_ptr<const CompiledModule> module;
//     std::string error;
//     if (!CompiledModule::compile(bytes.data(), bytes.size(), module, error)) …
//     Store store(epoch, /*fuel=*/500'000'000, /*deadline=*/epoch.load() + 120, hooks);
//     std::vector<Extern> exports;
//     if (!store.instantiate(*module, imports, exports, error)) …
//
// Compiling rewrites the module once so that it meters itself: every function entry and every
// loop header subtracts the instruction count of the code it starts from a counter, and when the
// counter runs out the code calls a reserved host import that takes the next chunk from the
// store's fuel and compares the engine's epoch with the store's deadline; either exhausted traps.
// `memory.grow` becomes a call of a second reserved import that asks the store's growth hook.
// Table maxima are capped at `max_table_elements`. Guests may not import the reserved module.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qorva_plugin_wasm::runtime::core {

/// The module name of the metering imports, refused in guests' own imports.
inline constexpr const char* reserved_module = "qorva:metering";
/// Largest element count any table may reach.
inline constexpr std::uint64_t max_table_elements = 10'000;
/// Fuel taken from the store each time a module's counter runs out.
inline constexpr std::uint64_t fuel_chunk = 10'000;
inline constexpr std::uint64_t page_bytes = 65'536;

enum class ValueType : std::uint8_t { I32, I64, F32, F64, V128, FuncRef, ExternRef };
enum class ExternKind : std::uint8_t { Func, Table, Memory, Global, Tag };

struct FuncSignature {
    std::vector<ValueType> params;
    std::vector<ValueType> results;
    friend bool operator==(const FuncSignature& a, const FuncSignature& b) {
        return a.params == b.params && a.results == b.results;
    }
};

struct ImportInfo {
    std::string module;
    std::string name;
    ExternKind kind;
    FuncSignature func; // for functions
};

struct ExportInfo {
    std::string name;
    ExternKind kind;
    FuncSignature func; // for functions
};

/// A decoded, validated and rewritten module; shared read-only by every store.
class CompiledModule {
public:
    struct Impl;
    /// False with `error` set when the bytes are no valid module, use an unsupported feature
    /// (memory64, several memories, shared memory) or import the reserved module.
    static bool compile(const std::uint8_t* data, std::size_t size, std::shared_ptr<const CompiledModule>& out,
                        std::string& error);
    explicit CompiledModule(std::unique_ptr<Impl> impl);
    ~CompiledModule();
    /// The guest's own imports, in order (the reserved ones are not listed).
    const std::vector<ImportInfo>& imports() const;
    const std::vector<ExportInfo>& exports() const;
    /// Initial sizes in bytes of the memories the module defines itself.
    const std::vector<std::uint64_t>& memory_initial_bytes() const;
    /// Initial element counts of the tables the module defines itself.
    const std::vector<std::uint64_t>& table_initial_elements() const;
    const Impl& impl() const { return *m_impl; }

private:
    std::unique_ptr<Impl> m_impl;
};

/// A function, table, memory or global living in one store.
struct Extern {
    ExternKind kind = ExternKind::Func;
    std::size_t ref = 0;
};

/// Core values as raw bits: i32 and f32 in the low 32 bits.
using RawValue = std::uint64_t;

class Store;

/// A host function's body. Returns an empty text on success, else the trap message.
using HostCallback = std::function<std::string(Store& store, const RawValue* args, RawValue* results)>;

/// How a store decides memory growth; both may be empty (then every growth is allowed).
struct StoreHooks {
    /// Current and desired size in bytes; true allows.
    std::function<bool(std::uint64_t current, std::uint64_t desired)> memory_growth;
    /// An allowed growth that then failed.
    std::function<void(const std::string& error)> memory_grow_failed;
};

/// The objects of one call: instances, host functions, fuel and the deadline. One thread at a
/// time; not copyable.
class Store {
public:
    Store(const std::atomic<std::uint64_t>& epoch, std::uint64_t fuel, std::uint64_t deadline_epoch,
          StoreHooks hooks);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    Extern host_function(const FuncSignature& signature, HostCallback callback);
    /// Instantiates with `imports` in the order of `module.imports()`. On failure `error` holds the
    /// link or trap message.
    bool instantiate(const CompiledModule& module, const std::vector<Extern>& imports,
                     std::vector<Extern>& exports, std::string& error);
    /// Calls a function; false with `error` set when it trapped (fuel, deadline and traps alike).
    bool call(Extern func, const std::vector<RawValue>& args, std::vector<RawValue>& results, std::string& error);
    FuncSignature signature(Extern func);
    /// The current bytes of a memory; valid until the next growth.
    std::uint8_t* memory_data(Extern memory);
    std::uint64_t memory_size(Extern memory);
    std::uint64_t fuel_remaining() const;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

} // namespace qorva_plugin_wasm::runtime::core
