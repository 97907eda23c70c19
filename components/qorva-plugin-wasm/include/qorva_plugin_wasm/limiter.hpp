#pragma once
// The per-call resource limiter: linear memory summed over every memory of the call's store,
// table sizes, and the counts of instances, tables and memories.
//
//     WasmLimiter limiter(10 * 1024 * 1024);
//     limiter.wasm_memory_growth(0, 6 << 20, std::nullopt);   // true
//     limiter.wasm_memory_growth(0, 6 << 20, std::nullopt);   // false: 12 MiB in all
//
// Initial sizes count as growths from 0. Denials are logged at WARN (target
// qorva_plugin_wasm::limiter) and are answers, never errors.
#include <cstdint>
#include <optional>
#include <string_view>

namespace qorva_plugin_wasm {

/// Largest element count a table may reach.
inline constexpr std::uint64_t table_element_limit = 10'000;

class WasmLimiter {
public:
    explicit WasmLimiter(std::uint64_t memory_limit) : m_memory_limit(memory_limit) {}

    /// Whether a memory may grow from `current` to `desired` bytes; the maximum is ignored.
    [[nodiscard]] bool wasm_memory_growth(std::uint64_t current, std::uint64_t desired,
                                          std::optional<std::uint64_t> maximum);
    /// Takes back the last allowed growth, which the runtime then failed to carry out.
    void wasm_memory_grow_failed(std::string_view error);
    /// Whether a table may grow to `desired` elements.
    [[nodiscard]] bool wasm_table_growth(std::uint64_t current, std::uint64_t desired,
                                         std::optional<std::uint64_t> maximum) const;

    [[nodiscard]] std::size_t instances() const { return m_max_instances; }
    [[nodiscard]] std::size_t tables() const { return m_max_tables; }
    [[nodiscard]] std::size_t memories() const { return m_max_memories; }
    [[nodiscard]] std::uint64_t memory_limit() const { return m_memory_limit; }
    [[nodiscard]] std::uint64_t used() const { return m_used; }
    [[nodiscard]] std::uint64_t pending() const { return m_pending; }

private:
    std::uint64_t m_memory_limit;
    std::uint64_t m_used = 0;
    std::uint64_t m_pending = 0;
    std::size_t m_max_tables = 10;
    std::size_t m_max_instances = 10;
    std::size_t m_max_memories = 10;
};

} // namespace qorva_plugin_wasm
