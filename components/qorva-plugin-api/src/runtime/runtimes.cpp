#include <qorva_plugin_api/runtime/runtimes.hpp>

namespace qorva_plugin_api {
namespace {

namespace fs = std::filesystem;

class Unavailable final : public PluginRuntimes {
public:
    bool has_wasm_runner() const override { return true; }
    RuntimeStart load_wasm(std::span<const std::uint8_t>, const PluginSpec&) const override { return none(); }
    RuntimeStart start_subprocess(const PluginSpec&, const fs::path&, const std::optional<fs::path>&) const override {
        return none();
    }
    RuntimeStart start_mcp_bridge(const PluginSpec&, const fs::path&, const std::optional<fs::path>&) const override {
        return none();
    }

private:
    static RuntimeStart none() { return std::unexpected(std::string("not available in this build")); }
};

} // namespace

// The object has no state, so one shared instance serves all callers; they receive a reference and
// must not delete it.
const PluginRuntimes& unavailable_runtimes() {
    static const Unavailable runtimes;
    return runtimes;
}

} // namespace qorva_plugin_api
