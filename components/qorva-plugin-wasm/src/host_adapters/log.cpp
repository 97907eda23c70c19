/*
 * Maps a guest's textual log level onto the host log macros and tags each record with the plugin's
 * name.
 */
#include <qorva_plugin_wasm/host_adapters/log.hpp>

#include <qorva_base/log.hpp>

namespace qorva_plugin_wasm::host_adapters {

void LogAdapter::log(std::string_view level, std::string_view message) const {
    // Matching works on a lowercased copy, so WARN equals warn; an unknown level goes to trace
    // with its original spelling as a field.
    std::string lower(level);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower == "error") QLOG_ERROR(log_target, message, {{"plugin", m_plugin}});
    else if (lower == "warn") QLOG_WARN(log_target, message, {{"plugin", m_plugin}});
    else if (lower == "info") QLOG_INFO(log_target, message, {{"plugin", m_plugin}});
    else if (lower == "debug") QLOG_DEBUG(log_target, message, {{"plugin", m_plugin}});
    else QLOG_TRACE(log_target, message, {{"plugin", m_plugin}, {"level", level}});
}

} // namespace qorva_plugin_wasm::host_adapters
