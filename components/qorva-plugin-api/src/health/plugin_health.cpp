/*
 * Counts consecutive failures per plugin name and derives from the count whether a plugin is
 * disabled. There is no separate flag, so a success, which resets the count, also enables the
 * plugin again. Every public method takes the same mutex.
 */
#include <qorva_plugin_api/health/plugin_health.hpp>

#include <qorva_base/log.hpp>
#include <qorva_base/siphash.hpp>

#include <limits>
#include <random>

namespace qorva_plugin_api {
namespace {

constexpr std::string_view log_target = "qorva_agent::plugins::runner";

std::uint64_t random_key() {
    std::random_device device;
    // Two draws fill the upper and lower 32 bits.
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

} // namespace

std::size_t PluginHealth::KeyedHash::operator()(std::string_view text) const noexcept {
    return static_cast<std::size_t>(qorva_base::siphash13(text, k0, k1));
}

PluginHealth::PluginHealth() : m_counts(0, KeyedHash{random_key(), random_key()}) {}

void PluginHealth::record_failure(std::string_view name) {
    std::lock_guard lock(m_mutex);
    auto it = m_counts.find(name);
    if (it == m_counts.end()) it = m_counts.emplace(std::string(name), 0).first;
    const std::uint8_t before = it->second;
    // Stops at 255, since wrapping to 0 would enable the plugin again.
    if (before < std::numeric_limits<std::uint8_t>::max()) it->second = static_cast<std::uint8_t>(before + 1);
    // True only on the step that reaches the threshold, so further failures stay silent until a
    // success restarts the count.
    if (before == disable_threshold - 1) {
        QLOG_WARN(log_target, "auto-disabled after 3 consecutive failures", {{"plugin", name}});
    }
}

void PluginHealth::record_success(std::string_view name) {
    std::lock_guard lock(m_mutex);
    // A name that never failed gets no entry.
    if (auto it = m_counts.find(name); it != m_counts.end()) it->second = 0;
}

bool PluginHealth::is_disabled(std::string_view name) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_counts.find(name);
    return it != m_counts.end() && it->second >= disable_threshold;
}

std::optional<std::uint8_t> PluginHealth::failures(std::string_view name) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_counts.find(name);
    // No value means never failed; 0 means recovered.
    if (it == m_counts.end()) return std::nullopt;
    return it->second;
}

std::size_t PluginHealth::size() const {
    std::lock_guard lock(m_mutex);
    return m_counts.size();
}

} // namespace qorva_plugin_api
