#pragma once
// The log adapter behind the `log` and `emit-message` host calls: a guest's line becomes one
// event of the program's log, tagged with the plugin's name.
//
//     LogAdapter("notes").log("WARN", "disk almost full");   // a WARN event
//
// The level word is compared without regard to ASCII case: error, warn, info, debug; any other
// word (the empty one included) logs at TRACE and adds the word, as sent, as the field `level`.
#include <string>
#include <string_view>

namespace qorva_plugin_wasm::host_adapters {

inline constexpr std::string_view log_target = "qorva_plugin_wasm::host_adapters::log";

class LogAdapter {
public:
    explicit LogAdapter(std::string plugin) : m_plugin(std::move(plugin)) {}
    void log(std::string_view level, std::string_view message) const;
    [[nodiscard]] const std::string& plugin() const { return m_plugin; }

private:
    std::string m_plugin;
};

} // namespace qorva_plugin_wasm::host_adapters
