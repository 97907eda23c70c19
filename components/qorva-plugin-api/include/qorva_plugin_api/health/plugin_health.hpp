#pragma once
// Consecutive failures per plugin name; a plugin is disabled once it has failed three times in a
// row, for as long as the table lives (one engine assembly).
//
//     qorva_plugin_api::PluginHealth health;
//     health.record_failure("p"); health.record_failure("p");
//     health.record_failure("p");   // warns "auto-disabled after 3 consecutive failures"
//     health.is_disabled("p");      // true
//     health.record_success("p");   // back to 0, enabled again
//
// Names are compared as exact bytes. The counter is one byte and stops at 255, so a disabled
// plugin that keeps failing never wraps around to enabled. Thread-safe: one lock, taken for the
// whole of each operation (the warning is written while it is held).

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qorva_plugin_api {

class PluginHealth {
public:
    /// Failures in a row from which a plugin is disabled.
    static constexpr std::uint8_t disable_threshold = 3;

    /// An empty table with fresh random hashing keys.
    PluginHealth();
    PluginHealth(const PluginHealth&) = delete;
    PluginHealth& operator=(const PluginHealth&) = delete;

    /// One more failure; the call that makes the count 3 logs the warning "auto-disabled after 3
    /// consecutive failures" {plugin} under qorva_agent::plugins::runner.
    void record_failure(std::string_view name);
    /// Resets a known name to 0; an unknown name stays unknown.
    void record_success(std::string_view name);
    /// True while the name's count is 3 or more.
    [[nodiscard]] bool is_disabled(std::string_view name) const;
    /// The name's count; nothing for a name never seen.
    [[nodiscard]] std::optional<std::uint8_t> failures(std::string_view name) const;
    [[nodiscard]] std::size_t size() const;

private:
    struct KeyedHash {
        std::uint64_t k0 = 0;
        std::uint64_t k1 = 0;
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept;
    };

    mutable std::mutex m_mutex;
    std::unordered_map<std::string, std::uint8_t, KeyedHash, std::equal_to<>> m_counts;
};

} // namespace qorva_plugin_api
