/*
 * Loads WebAssembly components as plugins and runs their tool under fuel, time and memory limits.
 * WasmPluginRunner owns one engine and the ticker thread that advances its epoch; load parses a
 * component, reads its metadata and prepares its workspace. Every guest call, the metadata one
 * included, goes through instantiate, which builds a fresh host state, store and instance, so
 * guest memory does not carry over between calls. wasm_plugin_tool wraps a loaded plugin as a host
 * tool whose handler ends in call_tool. The ticker must keep running while guests run, since time
 * limits are counted in epochs.
 */
#include <qorva_plugin_wasm/runner.hpp>

#include <qorva_base/thread.hpp>

#include <qorva_plugin_wasm/host_state.hpp>

#include "runtime/component.hpp"
#include "runtime/instance.hpp"
#include "runtime/world.hpp"

#include <qorva_base/env.hpp>
#include <qorva_base/fs.hpp>
#include <qorva_base/log.hpp>
#include <qorva_json/reader.hpp>
#include <qorva_json/writer.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <fmt/format.h>
#include <pthread.h>

namespace qorva_plugin_wasm {

namespace fs = std::filesystem;
using qorva_base::Error;
using runtime::Value;

namespace {

constexpr std::string_view runner_target = "qorva_plugin_wasm::runner";

// Treats a variable set to the empty string as unset, so workspace_base falls through to its next
// choice instead of building a relative path.
std::optional<std::string> usable_env(const char* name) {
    auto value = qorva_base::get_env(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

// 64-bit FNV-1a: xor first, then multiply, with overflow wrapping. The result is part of each
// plugin's directory name, so changing it would cut plugins off from their existing workspaces.
std::uint64_t fnv1a64(std::string_view bytes) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    // The unsigned type matters: a negative char would be sign-extended and flip the upper bits of
    // the hash.
    for (unsigned char c : bytes) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

// One "_" per character (not per byte) that is no ASCII letter, digit or "-".
std::string sanitise(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size();) {
        const auto c = static_cast<unsigned char>(name[i]);
        // The lead byte tells how many bytes a UTF-8 character takes. "é-1" starts with 0xc3, so
        // two bytes become one "_" and the result is "_-1". A stray continuation byte counts as
        // one character.
        std::size_t width = 1;
        if (c >= 0xf0) width = 4;
        else if (c >= 0xe0) width = 3;
        else if (c >= 0xc0) width = 2;
        // The test against 0x80 keeps out high bytes that isalnum may accept in some locales.
        if (std::isalnum(c) && c < 0x80) out.push_back(static_cast<char>(c));
        else if (c == '-') out.push_back('-');
        else out.push_back('_');
        // Capped at the bytes left, so a character cut off at the end of the name cannot carry the
        // index past it.
        i += std::min(width, name.size() - i);
    }
    return out.empty() ? std::string("plugin") : out;
}

// Creates the directory or accepts an existing one, but refuses a root that is itself a symlink,
// since the workspace would then lie wherever the link points.
std::expected<void, std::string> prepare_root(const fs::path& root) {
    std::error_code ec;
    const auto status = fs::symlink_status(root, ec);
    // A missing path is the normal case on first load; other status errors stop here.
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(qorva_base::io_error_display(ec));
    if (!ec && fs::is_symlink(status)) return std::unexpected(std::string("workspace root pre-exists as a symlink"));
    fs::create_directories(root, ec);
    if (ec) return std::unexpected(qorva_base::io_error_display(ec));
    if (!fs::is_directory(root, ec)) return std::unexpected(std::string("File exists (os error 17)"));
    return {};
}

// Converts seconds to epoch ticks, rounding up so that the limit is not cut short by the division.
// If the interval were 300 ms, 1 s would give (1000 + 299) / 300 = 4 ticks. A timeout of 0 still
// gets one tick.
std::uint64_t deadline_ticks(std::uint64_t timeout_secs) {
    const std::uint64_t interval = static_cast<std::uint64_t>(epoch_interval.count());
    const std::uint64_t ticks = (timeout_secs * 1000 + interval - 1) / interval;
    return std::max<std::uint64_t>(1, ticks);
}

// Results for the guest are variants: case 0 is success and case 1 carries an error text. Host
// failures sent this way are ordinary values that the guest can handle, not traps.
Value ok_unit() { return Value::of_case(0); }
Value err_text(std::string text) { return Value::of_case(1, Value::of_bytes(std::move(text))); }

std::expected<std::vector<Value>, std::string> one(Value v) { return std::vector<Value>{std::move(v)}; }

// The nine host functions over one call's state.
runtime::HostInterface host_interface(WasmHostState& state) {
    // The handlers keep a reference to state, so it must stay at the same address and outlive the
    // returned interface.
    runtime::HostInterface host;
    host.name = std::string(runtime::world::host_interface);
    for (const auto& f : runtime::world::host_functions()) {
        runtime::HostFunction h{std::string(f.name), f.type, nullptr};
        const std::string_view name = f.name;
        if (name == "log") {
            h.handler = [&state](std::vector<Value>& p) -> std::expected<std::vector<Value>, std::string> {
                state.log->log(p.at(0).bytes, p.at(1).bytes);
                return std::vector<Value>{};
            };
        } else if (name == "now-millis") {
            h.handler = [](std::vector<Value>&) {
                const auto since = std::chrono::system_clock::now().time_since_epoch();
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
                // A clock set before 1970 gives a negative count, which is reported as 0 rather
                // than wrapping to a huge number.
                return one(Value::of_bits(ms > 0 ? static_cast<std::uint64_t>(ms) : 0));
            };
        } else if (name == "workspace-read") {
            h.handler = [&state](std::vector<Value>& p) {
                auto data = state.workspace->workspace_read(p.at(0).bytes);
                if (!data) return one(err_text(data.error()));
                return one(Value::of_case(0, Value::of_bytes(std::move(*data))));
            };
        } else if (name == "workspace-write") {
            h.handler = [&state](std::vector<Value>& p) {
                auto done = state.workspace->workspace_write(p.at(0).bytes, p.at(1).bytes);
                if (!done) return one(err_text(done.error()));
                return one(ok_unit());
            };
        } else if (name == "http-request") {
            h.handler = [&state](std::vector<Value>& p) {
                const Value& req = p.at(0);
                // Headers arrive as JSON text and are parsed before anything is sent; bad JSON
                // becomes an error value and no request is made.
                auto headers = host_adapters::parse_headers_json(req.items.at(2).bytes);
                if (!headers) return one(err_text(headers.error()));
                const Value& body = req.items.at(3);
                // The body is optional: bits of 1 means present, with the bytes in the first item.
                // An absent body is passed on as an empty string, so the adapter cannot tell the
                // two apart.
                std::string bytes = body.bits == 1 ? body.items.at(0).bytes : std::string();
                auto reply = state.http->http_request(req.items.at(1).bytes, req.items.at(0).bytes, *headers, bytes);
                if (!reply) return one(err_text(reply.error().display()));
                // The second item is a fixed empty JSON object, whatever the reply held.
                Value response = Value::of_items(
                    {Value::of_bits(reply->status), Value::of_bytes("{}"), Value::of_bytes(std::move(reply->body))});
                return one(Value::of_case(0, std::move(response)));
            };
        } else if (name == "secret-exists") {
            h.handler = [&state](std::vector<Value>& p) { return one(Value::of_bits(state.secrets->exists(p.at(0).bytes))); };
        } else if (name == "tool-invoke") {
            h.handler = [&state](std::vector<Value>& p) {
                // build_host_state installs DeniedToolInvoke for each plugin, so this goes to the
                // denying adapter.
                auto answer = state.tool_invoke->invoke(p.at(0).bytes, p.at(1).bytes);
                if (!answer) return one(err_text(answer.error()));
                return one(Value::of_case(0, Value::of_bytes(std::move(*answer))));
            };
        } else if (name == "emit-message") {
            h.handler = [&state](std::vector<Value>& p) -> std::expected<std::vector<Value>, std::string> {
                // The message goes no further than the host log, at info level with the role in
                // front.
                state.log->log("info", "emit-message role=" + p.at(0).bytes + ": " + p.at(1).bytes);
                return std::vector<Value>{};
            };
        } else {
            // Answers 0 for whatever name no branch above matched, so a host function added to the
            // world needs its own branch or it lands here unnoticed.
            h.handler = [](std::vector<Value>&) { return one(Value::of_bits(0)); }; // is-cancelled
        }
        host.functions.push_back(std::move(h));
    }
    return host;
}

// A store with the call's state, an instance of the component and its four typed exports.
struct Call {
    // Member order matters: destruction runs backwards, so the instance goes before the store, and
    // both go before the state that the hooks and handlers point into.
    WasmHostState state;
    runtime::HostInterface host;
    std::unique_ptr<runtime::core::Store> store;
    std::unique_ptr<runtime::ComponentInstance> instance;
    std::vector<runtime::ComponentInstance::FuncHandle> exports; // execute, schema, description, metadata
};

/// Why a limit stopped a guest call, from the trap the store raised: "stopped: ran out of fuel
/// after 2.1 s" or "stopped: ran out of time after 60.0 s"; nothing for any other failure.
std::optional<std::string> stop_note(std::string_view trap, std::chrono::steady_clock::duration ran) {
    const double seconds = std::chrono::duration<double>(ran).count();
    // Recognises the limit by the wording of the trap, so these two phrases must match what the
    // runtime raises; with other wording the note is simply missing.
    if (trap.find("all fuel consumed") != std::string_view::npos)
        return fmt::format("stopped: ran out of fuel after {:.1f} s", seconds);
    if (trap.find("epoch deadline reached") != std::string_view::npos)
        return fmt::format("stopped: ran out of time after {:.1f} s", seconds);
    return std::nullopt;
}

/// `error`, with the stop note of `trap` when a limit stopped the call.
WasmError noting_stop(WasmError error, std::string_view trap, std::chrono::steady_clock::duration ran) {
    // The unchanged trap text is needed beside the error because the note is found by searching
    // that text.
    if (auto note = stop_note(trap, ran)) return std::move(error).with_stop(std::move(*note));
    return error;
}

// Builds all that one guest call needs: state, host functions, store, instance, then the export
// handles. A failure at any step drops the partly built Call, and the caller gets an instantiation
// error.
std::expected<std::unique_ptr<Call>, WasmError> instantiate(const WasmPlugin& plugin) {
    auto call = std::make_unique<Call>(Call{build_host_state(plugin), {}, nullptr, nullptr, {}});
    // Must come after make_unique has placed the Call on the heap: the handlers and the limiter
    // pointer below refer to that address, which stays the same when the unique_ptr is returned.
    call->host = host_interface(call->state);
    WasmLimiter* limiter = &call->state.limiter;
    // The store asks the first hook before a memory grows and reports through the second when an
    // approved growth failed, so the limiter can take the amount back.
    runtime::core::StoreHooks hooks{
        [limiter](std::uint64_t current, std::uint64_t desired) {
            return limiter->wasm_memory_growth(current, desired, std::nullopt);
        },
        [limiter](const std::string& error) { limiter->wasm_memory_grow_failed(error); }};
    // The deadline is an absolute epoch: at epoch 500 with 10 ticks it is 510. It is fixed before
    // the component is instantiated, so time spent on that counts against the timeout too.
    const std::uint64_t deadline = plugin.engine->epoch.load() + deadline_ticks(plugin.timeout_secs);
    call->store = std::make_unique<runtime::core::Store>(plugin.engine->epoch, plugin.fuel_per_call, deadline, hooks);
    runtime::InstanceLimits limits{limiter->instances(), limiter->tables(), limiter->memories()};
    auto instance = runtime::ComponentInstance::instantiate(*plugin.component, {call->host}, *call->store, limits);
    if (!instance) return std::unexpected(WasmError::instantiation(Error("instantiate_async", instance.error())));
    call->instance = std::move(*instance);
    // Handles are stored in the order of tool_functions, and callers pick them by index: 0 for
    // execute in call_tool, 3 for metadata in load. Reordering that list would call the wrong
    // export.
    for (const auto& f : runtime::world::tool_functions()) {
        auto handle = call->instance->typed_export(std::string(runtime::world::tool_interface), std::string(f.name), *f.type);
        if (!handle) return std::unexpected(WasmError::instantiation(Error("instantiate_async", handle.error())));
        call->exports.push_back(*handle);
    }
    return call;
}

} // namespace

// --- The epoch ticker ---------------------------------------------------------------------------

EpochTicker::EpochTicker(std::shared_ptr<WasmEngine> engine, std::chrono::milliseconds interval)
    : m_engine(std::move(engine)), m_stop(std::make_shared<std::atomic<bool>>(false)) {
    // Sleeping in slices of at most 50 ms keeps stop from waiting for a whole interval. The
    // interval is met in whole slices, so 120 ms would tick after three of them, at about 150 ms.
    const auto slice = std::min(interval, std::chrono::milliseconds(50));
    // The thread captures shared pointers and plain values, not the ticker object, so the engine
    // and the stop flag live as long as the thread needs them.
    m_thread = qorva_base::start_thread_or_throw([engine = m_engine, stop = m_stop, interval, slice] {
        // Linux keeps 15 bytes of a thread name: "qorva-plugin-wa…".
        ::pthread_setname_np(::pthread_self(), std::string("qorva-plugin-wasm-epoch-ticker").substr(0, 15).c_str());
        while (!stop->load()) {
            std::chrono::milliseconds slept{0};
            while (slept < interval) {
                if (stop->load()) return;
                std::this_thread::sleep_for(slice);
                slept += slice;
            }
            // One step brings the stores on this engine closer to their deadlines, which is what
            // ends a guest that runs too long.
            engine->epoch.fetch_add(1);
        }
    });
}

EpochTicker::~EpochTicker() { stop(); }

void EpochTicker::stop() {
    // The flag must be set before the join, or the join would wait on a loop that does not end. A
    // second call finds the thread no longer joinable and does nothing, so stop may be called
    // before the destructor.
    m_stop->store(true);
    if (m_thread.joinable()) m_thread.join();
}

// --- The runner -----------------------------------------------------------------------------------

fs::path workspace_base() {
    // The first usable choice wins: XDG_DATA_HOME, then .local/share under HOME, then the
    // temporary directory, with /tmp if even that cannot be found.
    if (auto xdg = usable_env("XDG_DATA_HOME")) return fs::path(*xdg);
    if (auto home = usable_env("HOME")) return fs::path(*home) / ".local" / "share";
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : tmp;
}

// The hash is taken from the raw name because sanitise can merge names: "a.b" and "a_b" both
// become "a_b", and only the hash keeps their directories apart.
fs::path workspace_root_for(const fs::path& base, std::string_view name) {
    return base / "quorvel" / "plugin-workspace" / fmt::format("{}-{:016x}", sanitise(name), fnv1a64(name));
}

WasmPluginRunner::WasmPluginRunner(std::shared_ptr<WasmEngine> engine) : m_engine(std::move(engine)) {}

WasmPluginRunner::~WasmPluginRunner() = default;

std::expected<std::unique_ptr<WasmPluginRunner>, WasmError> WasmPluginRunner::create() {
    auto engine = std::make_shared<WasmEngine>();
    std::unique_ptr<WasmPluginRunner> runner(new WasmPluginRunner(engine));
    try {
        // Plugins share the engine, but only the runner holds the ticker. Keep the runner alive
        // while its plugins are called: once it is gone the epoch stands still and time limits no
        // longer fire. A thread that cannot be started is reported as a load error.
        runner->m_ticker = std::make_unique<EpochTicker>(engine, epoch_interval);
    } catch (const std::system_error& e) {
        return std::unexpected(WasmError::component_load(Error(e.what())));
    }
    return runner;
}

std::expected<std::shared_ptr<WasmPlugin>, WasmError>
WasmPluginRunner::load(std::span<const std::uint8_t> bytes, const qorva_plugin_api::PluginSpec& manifest,
                       std::shared_ptr<const void> host_context) const {
    // Parsing comes first, so a malformed component is rejected before a plugin object exists.
    auto component = runtime::parse_component(bytes);
    if (!component) {
        return std::unexpected(WasmError::component_load(
            Error("wasm plugin: compile component '" + manifest.plugin.name + "'", Error(component.error()))));
    }
    auto plugin = std::make_shared<WasmPlugin>();
    plugin->name = manifest.plugin.name;
    plugin->permitted_secrets = manifest.permissions.permitted_secrets;
    plugin->http_allowlist = manifest.permissions.http_allowlist;
    plugin->allow_network = manifest.permissions.allow_network;
    plugin->allow_workspace_read = manifest.permissions.allow_workspace_read;
    plugin->allow_workspace_write = manifest.permissions.allow_workspace_write;
    plugin->allow_tool_invoke = manifest.permissions.allow_tool_invoke;
    // The permission is recorded but only leads to a warning; loading goes on.
    if (plugin->allow_tool_invoke) {
        QLOG_WARN(runner_target, qorva_plugin_api::tool_invoke_unsupported_text, {{"plugin", plugin->name}});
    }
    // The signed manifest may give its calls their own fuel; the default holds otherwise.
    if (manifest.runtime && manifest.runtime->wasm && manifest.runtime->wasm->fuel_per_call)
        plugin->fuel_per_call = *manifest.runtime->wasm->fuel_per_call;
    // The engine and component must be set before instantiate below, which dereferences both.
    plugin->engine = m_engine;
    plugin->component = std::move(*component);
    plugin->host_context = std::move(host_context);

    // The plugin's one tool comes from `metadata`, called once in a fresh instance.
    auto call = instantiate(*plugin);
    if (!call) return std::unexpected(call.error());
    const auto started = std::chrono::steady_clock::now();
    // Index 3 is the metadata export. It runs under the same fuel, time and memory limits as a
    // tool call, so a plugin that loops here fails to load with a stop note.
    auto meta = (*call)->instance->call((*call)->exports[3], {});
    if (!meta) {
        return std::unexpected(noting_stop(WasmError::instantiation(Error("call_metadata", Error(meta.error()))),
                                           meta.error(), std::chrono::steady_clock::now() - started));
    }
    const Value& m = meta->at(0);
    // The category is a number chosen by the guest, so it is checked before the cast: a value
    // above Other becomes Other instead of an enum value that no switch knows.
    const auto declared = m.items.at(3).bits;
    plugin->tool = WasmToolDescriptor{m.items.at(0).bytes, m.items.at(1).bytes, m.items.at(2).bytes,
                                      m.items.at(5).bits, m.items.at(4).bits != 0,
                                      declared <= static_cast<std::uint64_t>(WasmToolCategory::Other)
                                          ? static_cast<WasmToolCategory>(declared)
                                          : WasmToolCategory::Other};

    // Set up only after the metadata call, so a plugin that fails there leaves no directory
    // behind. A root that cannot be prepared does not fail the load; the plugin runs with its
    // workspace denied.
    plugin->workspace_root = workspace_root_for(workspace_base(), plugin->name);
    if (auto prepared = prepare_root(plugin->workspace_root); !prepared) {
        QLOG_WARN(runner_target, "wasm workspace: failed to prepare secure per-plugin root",
                  {{"plugin", plugin->name}, {"root", plugin->workspace_root.string()}, {"error", prepared.error()}});
        plugin->workspace_ready = false;
    } else {
        plugin->workspace_ready = true;
    }
    return plugin;
}

// Runs the execute export once in a fresh instance. tool_name serves only the log line, since the
// guest receives just the input, the call id and the optional agent. Errors from instantiation, a
// failed guest call and an error result all come back as WasmError.
std::expected<WasmToolOutput, WasmError> call_tool(const WasmPlugin& plugin, std::string_view tool_name,
                                                   std::string_view input, std::string_view call_id,
                                                   const std::optional<std::string>& source_agent) {
    auto call = instantiate(plugin);
    if (!call) return std::unexpected(call.error());
    // An optional value is a variant: case 0 is absent, case 1 holds the bytes.
    Value agent = source_agent ? Value::of_case(1, Value::of_bytes(*source_agent)) : Value::of_case(0);
    Value tool_input =
        Value::of_items({Value::of_bytes(std::string(input)), Value::of_bytes(std::string(call_id)), std::move(agent)});
    QLOG_DEBUG(runner_target, "wasm call_tool: dispatching tool.execute",
               {{"plugin", plugin.name}, {"tool", tool_name}, {"input_bytes", input.size()}});
    const auto started = std::chrono::steady_clock::now();
    auto result = (*call)->instance->call((*call)->exports[0], {tool_input});
    if (!result) {
        return std::unexpected(noting_stop(WasmError::execution(Error("call_execute", Error(result.error()))),
                                           result.error(), std::chrono::steady_clock::now() - started));
    }
    const Value& r = result->at(0);
    // Here the guest ran to its end but returned the error case, so no stop note is added. A tool
    // can also return normally with is_error set, which is output and not a WasmError.
    if (r.bits == 1) return std::unexpected(WasmError::execution(Error("tool-level error: " + r.items.at(0).bytes)));
    const Value& out = r.items.at(0);
    WasmToolOutput output;
    output.stdout_text = out.items.at(0).bytes;
    if (out.items.at(1).bits == 1) output.structured = out.items.at(1).items.at(0).bytes;
    output.is_error = out.items.at(2).bits != 0;
    return output;
}

qorva_plugin_api::ApprovalCategory wasm_approval_category(const WasmPlugin& plugin) {
    using qorva_plugin_api::ApprovalCategory;
    // Granted permissions outrank the category the plugin declares for itself: a plugin that calls
    // itself Retrieval but has network access still needs Exec approval.
    if (plugin.allow_network || plugin.allow_workspace_write) return ApprovalCategory::Exec;
    switch (plugin.tool.category) {
    case WasmToolCategory::Exec: return ApprovalCategory::Exec;
    case WasmToolCategory::Mutation: return ApprovalCategory::Edit;
    case WasmToolCategory::Utility:
    case WasmToolCategory::Navigation:
    case WasmToolCategory::Retrieval:
    case WasmToolCategory::Other: break;
    }
    // Reached by the categories that break out of the switch, and only when neither network nor
    // workspace writing is allowed.
    return ApprovalCategory::Info;
}

qorva_plugin_api::PluginTool wasm_plugin_tool(std::shared_ptr<const WasmPlugin> plugin) {
    qorva_plugin_api::PluginTool tool;
    tool.name = plugin->tool.name;
    tool.description = plugin->tool.description;
    auto schema = qorva_json::parse(plugin->tool.input_schema);
    // A schema text that does not parse is replaced by one that accepts any object, so the tool
    // stays registered.
    tool.input_schema = schema ? std::move(*schema) : nlohmann::json{{"type", "object"}};
    tool.max_result_size = static_cast<std::size_t>(plugin->tool.max_result_size);
    tool.is_deferred = plugin->tool.is_deferred;
    tool.timeout_class = qorva_plugin_api::TimeoutClass::Info;
    tool.approval = wasm_approval_category(*plugin);
    const std::string tool_name = plugin->tool.name;
    // The handler holds its own shared pointer, so the plugin stays alive as long as the tool
    // does, even if the caller lets go of it.
    tool.handler = qorva_plugin_api::make_tool_handler(
        [plugin, tool_name](qorva_plugin_api::PluginToolRequest request) -> qorva_plugin_api::PluginToolOutput {
            const std::string input = qorva_json::to_compact(request.input);
            auto out = call_tool(*plugin, tool_name, input, request.context.call_id, request.context.source);
            if (!out) {
                // Host failures become an error output naming the plugin and tool, so the caller
                // gets a normal reply.
                return qorva_plugin_api::PluginToolOutput::error(
                    fmt::format("wasm plugin '{}' tool '{}': host error: {}", plugin->name, tool_name, out.error().display()));
            }
            // Only the text and the error flag are passed on; structured output is not part of
            // this reply.
            return {std::move(out->stdout_text), out->is_error};
        });
    return tool;
}

} // namespace qorva_plugin_wasm
