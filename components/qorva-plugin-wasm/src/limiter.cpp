/*
 * Decides whether guest memories and tables may grow. m_used sums the approved memory growth, and
 * m_pending remembers the latest approval so that wasm_memory_grow_failed can take it back; a
 * failure must therefore be reported before the next growth request.
 */
#include <qorva_plugin_wasm/limiter.hpp>

#include <qorva_base/log.hpp>
#include <qorva_base/saturating.hpp>

#include <limits>

namespace qorva_plugin_wasm {

namespace {
constexpr std::string_view target = "qorva_plugin_wasm::limiter";
}

bool WasmLimiter::wasm_memory_growth(std::uint64_t current, std::uint64_t desired, std::optional<std::uint64_t>) {
    // Cleared first, so a failure reported after a denial refunds nothing.
    m_pending = 0;
    const std::uint64_t growth = qorva_base::saturating_sub(desired, current);
    const std::uint64_t total = qorva_base::saturating_add(m_used, growth);
    // With a limit of 100 and 60 used, growing from 20 to 70 adds 50, and 110 is denied; exactly
    // 100 would pass.
    if (m_memory_limit < total) {
        QLOG_WARN(target, "WASM memory growth denied",
                  {{"current", current},
                   {"desired", desired},
                   {"growth", growth},
                   {"used", m_used},
                   {"total", total},
                   {"limit", m_memory_limit}});
        return false;
    }
    m_used = total;
    m_pending = growth;
    return true;
}

void WasmLimiter::wasm_memory_grow_failed(std::string_view error) {
    m_used = qorva_base::saturating_sub(m_used, m_pending);
    m_pending = 0;
    QLOG_DEBUG(target, "WASM memory growth failed after approval", {{"error", error}});
}

bool WasmLimiter::wasm_table_growth(std::uint64_t current, std::uint64_t desired, std::optional<std::uint64_t>) const {
    // Judges the requested size on its own; no total over tables is kept.
    if (desired <= table_element_limit) return true;
    QLOG_WARN(target, "WASM table growth denied", {{"current", current}, {"desired", desired}});
    return false;
}

} // namespace qorva_plugin_wasm
