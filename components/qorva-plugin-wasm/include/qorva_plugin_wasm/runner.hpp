#pragma once
// The WebAssembly plugin runner: turns a trusted plugin component into a callable tool.
//
//     auto runner = WasmPluginRunner::create();                  // starts the epoch ticker
//     auto plugin = runner->load(component_bytes, manifest, {}); // compiles, calls `metadata`
//     auto out = call_tool(**plugin, "search", R"({"q":"x"})", "call-1", std::nullopt);
//     // out->stdout_text, out->is_error — or a WasmError:
//     //   "wasm instantiation failed: instantiate_async", "wasm execution failed: call_execute"
//
// Every call instantiates the component afresh in its own store under 500,000,000 units of
// fuel, a deadline of 120 ticks of the 500 ms epoch ticker (60 s) and 10 MiB of memory; the
// guest reaches the world only through the `quorvel:host` imports that its manifest grants.
// Host calls run synchronously on the calling thread; parallel calls share only the plugin
// record and its compiled component.
#include <qorva_plugin_wasm/error.hpp>
#include <qorva_plugin_wasm/host_adapters/http.hpp>

#include <qorva_plugin_api/manifest/manifest.hpp>
#include <qorva_plugin_api/registry/contributions.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace qorva_plugin_wasm {

namespace runtime {
struct Component;
}

/// What every store of the runner's plugins shares: the epoch the ticker advances.
struct WasmEngine {
    std::atomic<std::uint64_t> epoch{0};
};

/// Advances the engine's epoch every `interval`, sleeping in slices of at most 50 ms so that a
/// stop is seen within one slice.
class EpochTicker {
public:
    EpochTicker(std::shared_ptr<WasmEngine> engine, std::chrono::milliseconds interval);
    ~EpochTicker();
    EpochTicker(const EpochTicker&) = delete;
    EpochTicker& operator=(const EpochTicker&) = delete;
    /// Sets the stop flag and waits for the thread (once).
    void stop();

private:
    std::shared_ptr<WasmEngine> m_engine;
    std::shared_ptr<std::atomic<bool>> m_stop;
    std::thread m_thread;
};

inline constexpr std::chrono::milliseconds epoch_interval{500};

/// The cases of the world's `tool-category`, in their order.
enum class WasmToolCategory : std::uint8_t { Utility, Mutation, Navigation, Exec, Retrieval, Other };

/// The one tool a plugin offers, from the `metadata` its component answered at load.
struct WasmToolDescriptor {
    std::string name;
    std::string description;
    std::string input_schema;
    std::uint64_t max_result_size = 0;
    bool is_deferred = false;
    /// The `tool-category` case the component declared.
    WasmToolCategory category = WasmToolCategory::Other;
};

/// A loaded plugin, shared by all its calls.
struct WasmPlugin {
    std::string name;
    std::vector<std::string> permitted_secrets;
    std::vector<std::string> http_allowlist;
    bool allow_network = false;
    bool allow_workspace_read = false;
    bool allow_workspace_write = false;
    bool allow_tool_invoke = false;
    std::filesystem::path workspace_root;
    bool workspace_ready = false;
    std::shared_ptr<WasmEngine> engine;
    std::shared_ptr<const runtime::Component> component;
    std::shared_ptr<const void> host_context;
    /// Always empty after load: templates then go out as written.
    std::shared_ptr<const host_adapters::SecretSource> secret_source;
    std::uint64_t memory_limit_bytes = 10'485'760;
    std::uint64_t fuel_per_call = 500'000'000;
    std::uint64_t timeout_secs = 60;
    WasmToolDescriptor tool;
    /// Replaces the address guard of gated HTTP; tests only (loopback servers).
    std::optional<qorva_egress::AddressGuard> http_guard;
};

/// What `execute` answered.
struct WasmToolOutput {
    std::string stdout_text;
    std::optional<std::string> structured;
    bool is_error = false;
    friend bool operator==(const WasmToolOutput&, const WasmToolOutput&) = default;
};

/// The workspace directory of a plugin name under `base` (…/quorvel/plugin-workspace/<name>-<fnv>).
[[nodiscard]] std::filesystem::path workspace_root_for(const std::filesystem::path& base, std::string_view name);
/// $XDG_DATA_HOME, else $HOME/.local/share, else the temporary directory.
[[nodiscard]] std::filesystem::path workspace_base();

class WasmPluginRunner {
public:
    /// The engine and its ticker; ComponentLoad when the ticker thread cannot start.
    [[nodiscard]] static std::expected<std::unique_ptr<WasmPluginRunner>, WasmError> create();
    ~WasmPluginRunner();

    /// Compiles the component, calls its `metadata` once in a fresh instance under the call
    /// limits and prepares the workspace root. Only the manifest's name and permissions are read.
    [[nodiscard]] std::expected<std::shared_ptr<WasmPlugin>, WasmError>
    load(std::span<const std::uint8_t> component, const qorva_plugin_api::PluginSpec& manifest,
         std::shared_ptr<const void> host_context) const;

    [[nodiscard]] const std::shared_ptr<WasmEngine>& engine() const { return m_engine; }

private:
    explicit WasmPluginRunner(std::shared_ptr<WasmEngine> engine);
    std::shared_ptr<WasmEngine> m_engine;
    std::unique_ptr<EpochTicker> m_ticker;
};

/// One tool call: fresh store, host state and instance; `execute` once, then its post-return.
[[nodiscard]] std::expected<WasmToolOutput, WasmError>
call_tool(const WasmPlugin& plugin, std::string_view tool_name, std::string_view input, std::string_view call_id,
          const std::optional<std::string>& source_agent);

/// The plugin's tool as a plugin-tool record whose handler calls `call_tool`.
[[nodiscard]] qorva_plugin_api::PluginTool wasm_plugin_tool(std::shared_ptr<const WasmPlugin> plugin);

/// What a plugin's tool calls are approved as. Exec when its manifest allows network access or
/// workspace writes; otherwise the stricter of what the manifest allows (workspace reads: Info)
/// and the category the component declares (mutation: Edit, exec: Exec, the rest: Info), so that
/// the plugin's own claim can only make it stricter.
[[nodiscard]] qorva_plugin_api::ApprovalCategory wasm_approval_category(const WasmPlugin& plugin);

} // namespace qorva_plugin_wasm
