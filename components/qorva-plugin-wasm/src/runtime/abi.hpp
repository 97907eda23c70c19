#pragma once
// The canonical ABI for synchronous calls with UTF-8 strings: sizes, alignments, flattening,
// loads and stores in a guest memory, and the flat forms. Every pointer, length, discriminant,
// char and UTF-8 text read from a guest is checked; a failed check throws `Trap`, which the
// call boundary turns into the trap of the call.
//
//     AbiContext ctx{&store, memory, realloc, &budget};
//     Value v = load(ctx, *type, ptr);
#include "runtime/core_engine.hpp"
#include "runtime/types.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qorva_plugin_wasm::runtime {

inline constexpr std::size_t max_flat_params = 16;
inline constexpr std::size_t max_flat_results = 1;

struct Trap {
    std::string message;
};

/// The memory and allocator of one side of a call, and the byte budget of copies out of it.
struct AbiContext {
    core::Store* store = nullptr;
    std::optional<core::Extern> memory;
    std::optional<core::Extern> realloc;
    /// Bytes that may still be read from the guest in this call; null: unlimited.
    std::uint64_t* budget = nullptr;
};

[[nodiscard]] std::uint32_t alignment(const ValType& type);
[[nodiscard]] std::uint32_t size_of(const ValType& type);
void flatten(const ValType& type, std::vector<core::ValueType>& out);
[[nodiscard]] std::vector<core::ValueType> flatten_all(std::span<const ValTypePtr> types);

[[nodiscard]] Value load(AbiContext& ctx, const ValType& type, std::uint64_t ptr);
void store(AbiContext& ctx, const ValType& type, const Value& value, std::uint64_t ptr);

/// Reads a value from flat core values starting at `pos` (advanced past it).
[[nodiscard]] Value lift_flat(AbiContext& ctx, const ValType& type, std::span<const core::RawValue> flat,
                              std::size_t& pos);
/// Appends the flat core values of `value`.
void lower_flat(AbiContext& ctx, const ValType& type, const Value& value, std::vector<core::RawValue>& out);

/// Calls the context's realloc for a fresh block; traps when it answers outside the memory or
/// misaligned.
[[nodiscard]] std::uint32_t allocate(AbiContext& ctx, std::uint32_t align, std::uint32_t size);

} // namespace qorva_plugin_wasm::runtime
