#pragma once
// The component binary format, read into definitions that an instantiation replays.
//
//     auto component = parse_component(bytes);   // expected<shared_ptr<const Component>, string>
//
// What toolchains emit for synchronous worlds without resources is read: core modules, core
// instances, aliases, nested components, type imports with `eq` bounds, component and instance
// types, every value type, `canon lift` and `canon lower` with memory, realloc, post-return and
// UTF-8, imports and exports. Everything else (resources, the asynchronous ABI, other string
// encodings, start functions, values, memory64) fails naming the feature. Types, core modules
// and nested components are resolved while reading; functions and instances exist only in an
// instantiation.
#include "runtime/core_engine.hpp"
#include "runtime/types.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qorva_plugin_wasm::runtime {

enum class CoreSort : std::uint8_t { Func = 0x00, Table = 0x01, Memory = 0x02, Global = 0x03, Type = 0x10,
                                     Module = 0x11, Instance = 0x12 };
enum class Sort : std::uint8_t { Core = 0x00, Func = 0x01, Value = 0x02, Type = 0x03, Component = 0x04,
                                 Instance = 0x05 };

struct SortIndex {
    Sort sort = Sort::Func;
    CoreSort core = CoreSort::Func;
    std::uint32_t index = 0;
};

struct InstanceType;

/// What an import or an instance type's export is.
struct ExternType {
    Sort sort = Sort::Func;
    FuncTypePtr func;                              // Sort::Func
    std::shared_ptr<const InstanceType> instance;  // Sort::Instance
    ValTypePtr type;                               // Sort::Type (the eq bound)
};

struct InstanceType {
    std::vector<std::pair<std::string, ExternType>> exports;
    [[nodiscard]] const ExternType* find(const std::string& name) const;
};

/// An entry of a type index space.
struct TypeEntry {
    ValTypePtr value;
    FuncTypePtr func;
    std::shared_ptr<const InstanceType> instance;
    bool component = false; // a component type (only imports of components would use it)
};

struct CanonOptions {
    std::optional<std::uint32_t> memory;      // core memory index
    std::optional<std::uint32_t> realloc;     // core func index
    std::optional<std::uint32_t> post_return; // core func index
};

struct Component;

/// One step of an instantiation, in the order of the binary.
struct Definition {
    enum class Kind : std::uint8_t {
        CoreInstantiate,   // index = module; args = (name, core instance)
        CoreExports,       // args = (name, core sort index)
        Instantiate,       // index = component; args = (name, sort index)
        Exports,           // args = (name, sort index)
        AliasExport,       // sort/core of the item; index = instance; name
        AliasCoreExport,   // core sort; index = core instance; name
        Lift,              // index = core func; options; func_type
        Lower,             // index = func; options
        Import,            // name; extern_type (func or instance)
        Export,            // name; item
    };
    Kind kind = Kind::CoreInstantiate;
    std::uint32_t index = 0;
    std::string name;
    SortIndex item;
    std::vector<std::pair<std::string, SortIndex>> args;
    CanonOptions options;
    FuncTypePtr func_type;
    ExternType extern_type;
};

struct Component {
    std::vector<std::shared_ptr<const core::CompiledModule>> modules;
    std::vector<std::shared_ptr<const Component>> components;
    std::vector<Definition> definitions;
    /// Types the component exports, by name (for aliases of an instantiation's type exports).
    std::map<std::string, TypeEntry> exported_types;
};

/// Reads a component binary (preamble 00 61 73 6d 0d 00 01 00). Errors name the offending
/// feature or the malformed spot.
[[nodiscard]] std::expected<std::shared_ptr<const Component>, std::string>
parse_component(std::span<const std::uint8_t> bytes);

} // namespace qorva_plugin_wasm::runtime
