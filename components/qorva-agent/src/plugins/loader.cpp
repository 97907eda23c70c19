/*
 * Finds plugins on disk, decides which may run and starts them; it also filters the built-in ones.
 * For disk plugins, control goes from the plugin roots to a list of manifests and then through
 * load_plugins, which parses, confines, checks the toggle and signatures, and only then lets a
 * PluginRuntimes start something. A load ends in a PluginLoadOutcome holding an error or what the
 * runtime returned, so one bad plugin does not stop the others. Discovery runs the loads of a root
 * on separate threads over shared read-only settings, while the check-only path takes the same
 * steps one by one and starts no process.
 */
#include <qorva_agent/plugins/loader.hpp>

#include <qorva_base/thread.hpp>

#include <qorva_base/env.hpp>
#include <qorva_base/error.hpp>
#include <qorva_base/fs.hpp>
#include <qorva_base/log.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_config/paths.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace qorva_agent::plugins {
namespace {

namespace fs = std::filesystem;
using qorva_plugin_api::PluginApiError;
using qorva_plugin_api::PluginRuntimes;
using qorva_plugin_api::PluginSpec;
using qorva_plugin_api::RuntimeStart;

constexpr std::string_view target = loader_log_target;
// Reported as both name and namespace when the manifest could not be read or parsed, or when its
// load threw.
constexpr std::string_view unparsed = "<unparsed>";
/// A manifest is a few hundred bytes; this only refuses a runaway file.
constexpr std::size_t manifest_cap = 1 << 20;
/// Components are read whole to be checked and compiled; this only stops a runaway.
constexpr std::size_t component_cap = std::size_t{1} << 30;

// A variable that is unset, empty or not valid UTF-8 is treated the same way: as not given.
std::optional<std::string> usable_env(std::string_view name) {
    auto value = qorva_base::get_env(name);
    if (!value || value->empty() || !qorva_base::is_valid_utf8(*value)) return std::nullopt;
    return value;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
    // This form of std::equal compares the lengths too, so "wasm" does not match "wasm2". The
    // casts are needed because std::tolower is undefined for negative char values.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

/// True when `path` begins with `prefix`, compared component by component.
bool starts_with_path(const fs::path& path, const fs::path& prefix) {
    // Going by component and not by character keeps /plugins-old from counting as being under
    // /plugins.
    auto p = path.begin();
    for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
        if (q->empty()) continue; // a trailing separator
        // When the path runs out first it is shorter than the prefix: /a is not under /a/b.
        if (p == path.end() || *p != *q) return false;
    }
    return true;
}

std::string quoted(const fs::path& path) { return qorva_base::debug_quote(path.string()); }

std::string quoted_list(std::span<const fs::path> paths) {
    std::string out = "[";
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i > 0) out += ", ";
        out += quoted(paths[i]);
    }
    return out + "]";
}

// The outcome of a load that stopped early: the error is set and the runner is null.
PluginLoadOutcome failed(const fs::path& manifest_path, std::string name, std::string name_space, RuntimeClass kind,
                         std::string error) {
    return PluginLoadOutcome{manifest_path, std::move(name), std::move(name_space), std::move(error), nullptr, kind};
}

/// The manifest's path confined to the allowed roots (the rules differ for components).
std::expected<void, std::string> confine_manifest(const fs::path& manifest_path, bool component,
                                                  std::span<const fs::path> allowed_roots) {
    std::error_code ec;
    // Links are resolved first, so the comparison sees where the manifest really lies and not how
    // its path was spelled.
    const fs::path canonical = fs::canonical(manifest_path, ec);
    if (component) {
        if (ec) return std::unexpected("canonicalize manifest path: " + qorva_base::io_error_display(ec));
        // Here the roots are compared as given, so the caller has to pass them in canonical form;
        // load_setting does so when the root can be resolved.
        for (const auto& root : allowed_roots) {
            if (starts_with_path(canonical, root)) return {};
        }
        return std::unexpected(
            fmt::format("manifest path {} outside allowed roots {}", quoted(canonical), quoted_list(allowed_roots)));
    }
    auto identity_error = [](std::string reason) {
        return std::unexpected("build identity: " + PluginApiError::manifest_schema(std::move(reason)).display());
    };
    if (ec) {
        return identity_error(fmt::format("plugin manifest path {} could not be canonicalized: {}",
                                          quoted(manifest_path), qorva_base::io_error_display(ec)));
    }
    for (const auto& root : allowed_roots) {
        std::error_code root_ec;
        fs::path canonical_root = fs::canonical(root, root_ec);
        // Unlike the component branch, this one resolves the roots itself; one that cannot be
        // resolved is compared as written.
        if (root_ec) canonical_root = root;
        if (starts_with_path(canonical, canonical_root)) return {};
    }
    // An empty list of roots ends here too, so without roots no manifest passes.
    return identity_error(fmt::format("plugin manifest path {} is outside the host's allowed plugin roots {}",
                                      quoted(canonical), quoted_list(allowed_roots)));
}

/// The bytes of the folder's files that the load has already read, by path in the folder, the
/// manifest's first.
using ReadFiles = std::vector<std::pair<std::string, std::string_view>>;

/// A plugin's signatures: the folder's, or, for a folder of only the program and the manifest,
/// the program's and then the manifest's. What verified it; nothing when unsigned plugins are
/// trusted.
std::expected<std::optional<FolderTrust>, PluginApiError>
check_signatures(const std::string& name, const fs::path& program, const fs::path& plugin_dir,
                 const fs::path& manifest_path, const ReadFiles& read, bool trust_unsigned,
                 std::span<const TrustAnchor> anchors,
                 const std::function<std::expected<void, PluginApiError>()>& program_check) {
    // The unsigned switch goes first: check_plugin_trust logs a warning and passes, and no trust
    // level is recorded.
    if (trust_unsigned) {
        if (auto trusted = check_plugin_trust(name, program, trust_unsigned, anchors); !trusted)
            return std::unexpected(std::move(trusted.error()));
        return std::nullopt;
    }
    auto folder = verify_plugin_folder(name, plugin_dir, program, manifest_path, anchors, read);
    if (!folder) return std::unexpected(std::move(folder.error()));
    // A Folder result settles the matter. With another one the program and the manifest are
    // verified separately, and both have to pass.
    if (*folder == FolderTrust::Folder) return *folder;
    if (auto trusted = program_check(); !trusted) return std::unexpected(std::move(trusted.error()));
    // The manifest's bytes come first (manifest_read).
    if (auto trusted = verify_manifest_signature(name, plugin_dir, read.front().second, anchors); !trusted)
        return std::unexpected(std::move(trusted.error()));
    return *folder;
}

/// The path of the manifest in its folder and its bytes as read.
ReadFiles manifest_read(const fs::path& manifest_path, std::string_view manifest_text) {
    // The text is kept as a view, so the list must not outlive the manifest's string.
    return {{manifest_path.filename().generic_string(), manifest_text}};
}

// Reads the component once and uses the same buffer for the signature check and the runtime, so a
// file changed in between does not swap what gets loaded. `trust` is written only when
// verification ran and passed; otherwise the caller's value stays.
RuntimeStart load_wasm_component(const fs::path& component_path, const PluginsToml& settings, bool trust_unsigned,
                                 const fs::path& plugin_dir, const fs::path& manifest_path, const std::string& name,
                                 std::span<const TrustAnchor> anchors, const PluginRuntimes& runtimes,
                                 const PluginSpec& manifest, const std::string& manifest_text,
                                 std::optional<FolderTrust>& trust) {
    auto bytes = qorva_base::read_file_capped(component_path, component_cap);
    if (!bytes) {
        return std::unexpected(fmt::format("WasmPluginRunner: read component bytes from {}: {}",
                                           component_path.string(), bytes.error().display()));
    }
    // Only a view: `bytes` has to stay alive until load_wasm has returned.
    const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
    if (settings.plugin_signature_verification && !trust_unsigned) {
        // A bare file name has no parent, so the plugin's folder is used instead.
        const fs::path parent = component_path.has_parent_path() ? component_path.parent_path() : plugin_dir;
        ReadFiles read = manifest_read(manifest_path, manifest_text);
        std::error_code ec;
        // Both sides are resolved before the relative path is taken, so a folder reached through a
        // link still gives a plain name. With the folder /p/demo and the component
        // /p/demo/bin/a.wasm the result is bin/a.wasm, and generic_string keeps forward slashes on
        // every platform.
        const fs::path component_name =
            fs::weakly_canonical(component_path, ec).lexically_relative(fs::weakly_canonical(plugin_dir, ec));
        // Has to be added behind the manifest, because check_signatures takes the first entry as
        // the manifest's bytes.
        read.emplace_back(component_name.generic_string(), std::string_view(*bytes));
        auto verified = check_signatures(name, component_path, plugin_dir, manifest_path, read, trust_unsigned, anchors,
                                         [&] { return verify_plugin_signature(name, parent, data, anchors); });
        if (!verified) return std::unexpected("signature verification: " + verified.error().display());
        trust = *verified;
    }
    auto loaded = runtimes.load_wasm(data, manifest);
    if (!loaded) return std::unexpected("WasmPluginRunner::load: " + loaded.error());
    return loaded;
}

} // namespace

// Off when the variable is unset, empty, "0" or not valid UTF-8. Any other value turns it on,
// "false" included.
bool trust_unsigned_requested() {
    auto value = qorva_base::get_env("QUORVEL_PLUGIN_TRUST_UNSIGNED");
    return value && qorva_base::is_valid_utf8(*value) && !value->empty() && *value != "0";
}

fs::path resolve_plugins_root() {
    return qorva_config::plugins_dir();
}

// The order is a precedence: manifests_by_root lets the first root holding a folder name win. An
// explicit QUORVEL_PLUGINS_DIR leaves the legacy folder out altogether.
std::vector<fs::path> plugin_roots() {
    std::vector<fs::path> roots{resolve_plugins_root()};
    if (usable_env("QUORVEL_PLUGINS_DIR")) return roots;
    const auto legacy = qorva_config::legacy_plugins_dir();
    std::error_code ec;
    if (!legacy || !fs::is_directory(*legacy, ec)) return roots;
    // Compares the directories themselves and not their spelling, so a link from one to the other
    // does not list the same root twice.
    if (fs::exists(roots[0], ec) && fs::equivalent(*legacy, roots[0], ec)) return roots;
    roots.push_back(*legacy);
    return roots;
}

// Puts the keys from the settings first and adds those of the trusted-keys folder, if there is
// one. Duplicates are kept.
std::vector<TrustAnchor> load_trust_anchors(const PluginsToml& settings) {
    std::vector<TrustAnchor> anchors = config_trust_anchors(settings.trusted_plugin_keys);
    if (auto dir = trusted_keys_dir()) {
        auto files = load_trusted_keys(*dir);
        anchors.insert(anchors.end(), std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()));
    }
    return anchors;
}

std::expected<void, PluginApiError> check_plugin_trust(std::string_view plugin, const std::optional<fs::path>& path,
                                                       bool trust_unsigned, std::span<const TrustAnchor> anchors) {
    // Without a path there is no file to verify, so the check passes whatever the anchors are.
    if (!path) return {};
    if (trust_unsigned) {
        QLOG_WARN(target, "loading path-based plugin WITHOUT signature verification (QUORVEL_PLUGIN_TRUST_UNSIGNED=1)",
                  {{"plugin", plugin}, {"path", path->string()}});
        return {};
    }
    return verify_plugin_file(plugin, *path, anchors);
}

// Turns an entry path from a manifest into a path inside the plugin's folder. It refuses first by
// the text, for rooted paths and any `..`, and then by the resolved location, which catches links
// leading out. With the folder /p/demo, `bin/run` gives /p/demo/bin/run, while `bin/../run` is
// refused although it would stay inside.
std::expected<fs::path, std::string> confine_entry_path(const fs::path& plugin_dir, std::string_view entry) {
    const fs::path relative(entry);
    // has_root_path adds the Windows forms that are rooted but not absolute, such as `\run` or
    // `C:run`.
    if (relative.is_absolute() || relative.has_root_path()) {
        return std::unexpected(fmt::format("absolute path not allowed: {}", entry));
    }
    for (const auto& part : relative) {
        if (part == "..") return std::unexpected(fmt::format("parent-dir component not allowed: {}", entry));
    }
    const fs::path joined = plugin_dir / relative;
    std::error_code ec;
    const fs::path canonical = fs::canonical(joined, ec);
    if (ec) return joined; // the later use of the file reports the problem
    // The folder is resolved as well; a resolved file compared with an unresolved folder would be
    // refused whenever the folder lies behind a link.
    const fs::path canonical_dir = fs::canonical(plugin_dir, ec);
    if (ec) return std::unexpected("canonicalize plugin_dir: " + qorva_base::io_error_display(ec));
    if (!starts_with_path(canonical, canonical_dir)) {
        return std::unexpected(
            fmt::format("entry path {} escapes plugin_dir {}", canonical.string(), canonical_dir.string()));
    }
    return canonical;
}

// Filters the built-in plugins and creates the ones that remain. The settings are kept in the
// result because discover_on_disk_plugins later reads them from there.
ValidatedPlugins validate_plugins(std::shared_ptr<const PluginsToml> settings,
                                  const qorva_plugin_api::BuiltinPluginList& inventory) {
    const auto anchors = load_trust_anchors(*settings);
    const bool trust_unsigned = trust_unsigned_requested();
    if (trust_unsigned) {
        QLOG_WARN(target,
                  "QUORVEL_PLUGIN_TRUST_UNSIGNED is set \u2014 unsigned path-based plugins will be loaded (DEV ONLY; "
                  "do not enable in production)",
                  {{"env", "QUORVEL_PLUGIN_TRUST_UNSIGNED"}});
    }
    ValidatedPlugins out;
    out.settings = settings;
    for (const auto& entry : inventory.entries()) {
        const std::string name(entry->name());
        // A plugin without a toggle counts as enabled. If a name is listed twice, the first entry
        // decides.
        const auto toggle = std::find_if(settings->plugin_toggles.begin(), settings->plugin_toggles.end(),
                                         [&](const PluginToggle& t) { return t.name == name; });
        if (toggle != settings->plugin_toggles.end() && !toggle->enabled) {
            QLOG_INFO(target, "plugin disabled by plugins.toml \u2014 skipping", {{"plugin", name}});
            continue;
        }
        // A built-in plugin has no file, so the gate passes it; the call stays for plugins that
        // come with one.
        if (settings->plugin_signature_verification) {
            if (auto trusted = check_plugin_trust(name, std::nullopt, trust_unsigned, anchors); !trusted) {
                QLOG_ERROR(target, "plugin rejected: signature verification failed",
                           {{"plugin", name}, {"error", trusted.error().display()}});
                continue;
            }
        }
        // Created only after the toggle and the gate, so a plugin that is switched off is not
        // constructed here.
        auto plugin = entry->create();
        out.plugins.push_back(ValidatedPlugin{plugin->manifest(), name, plugin});
    }
    return out;
}

// Refuses two differently named plugins that claim one tool namespace. Only `validated.plugins` is
// looked at, not the on-disk outcomes. On success the plugins are moved out and the member is left
// empty, so a second call would find nothing; on a collision the list stays as it was.
std::expected<std::vector<ValidatedPlugin>, PluginApiError> check_namespace_collisions(ValidatedPlugins& validated) {
    std::map<std::string, std::string, std::less<>> claims;
    for (const auto& plugin : validated.plugins) {
        const auto& permissions = plugin.manifest.permissions;
        if (!permissions.register_tools || !permissions.tool_namespace) continue;
        // emplace keeps the first claim. If alpha and then beta ask for `web`, the second call
        // inserts nothing, `it` still points at alpha, and the error is given web, alpha and beta
        // in that order.
        const auto [it, inserted] = claims.emplace(*permissions.tool_namespace, plugin.name);
        if (!inserted && it->second != plugin.name) {
            return std::unexpected(PluginApiError::namespace_collision(it->first, it->second, plugin.name));
        }
    }
    return std::exchange(validated.plugins, {});
}

// Takes one manifest through all gates and starts the plugin only when they have passed. The
// failures it detects come back as an outcome with an error. Until the manifest is parsed, name
// and namespace are the unparsed marker and the class is Static.
PluginLoadOutcome load_plugins(const fs::path& manifest_path, std::span<const fs::path> allowed_roots,
                               std::span<const TrustAnchor> anchors, const PluginRuntimes& runtimes,
                               const PluginsToml& settings, bool trust_unsigned) {
    // 1, 2. The manifest's bytes are read once: the same bytes are parsed and, later, checked
    // against their signature.
    auto text = qorva_base::read_found_file_capped(manifest_path, manifest_cap);
    if (!text) {
        return failed(manifest_path, std::string(unparsed), std::string(unparsed), RuntimeClass::Static,
                      "read manifest: " + text.error().display());
    }
    if (!qorva_base::is_valid_utf8(*text)) {
        return failed(manifest_path, std::string(unparsed), std::string(unparsed), RuntimeClass::Static,
                      "read manifest: stream did not contain valid UTF-8");
    }
    auto spec = qorva_plugin_api::validate_plugin_manifest(*text);
    if (!spec) {
        return failed(manifest_path, std::string(unparsed), std::string(unparsed), RuntimeClass::Static,
                      "parse manifest: " + spec.error().display());
    }
    // 3.
    const std::string name = spec->plugin.name;
    // Without a namespace of its own, a plugin uses its name.
    const std::string name_space = spec->permissions.tool_namespace.value_or(name);
    const auto& runtime = spec->runtime;

    // 4, 5.
    const bool component = runtime && equals_ignore_ascii_case(runtime->kind, "wasm");
    // Runs before the bridge class is told apart, so a bridge refused here is reported as
    // Subprocess.
    if (auto confined = confine_manifest(manifest_path, component, allowed_roots); !confined) {
        return failed(manifest_path, name, name_space, component ? RuntimeClass::Wasm : RuntimeClass::Subprocess,
                      confined.error());
    }
    RuntimeClass kind = component ? RuntimeClass::Wasm : RuntimeClass::Subprocess;
    if (runtime && equals_ignore_ascii_case(runtime->kind, "mcp-bridge")) kind = RuntimeClass::McpBridge;
    auto fail = [&](std::string error) { return failed(manifest_path, name, name_space, kind, std::move(error)); };

    // 6.
    const auto toggle = std::find_if(settings.plugin_toggles.begin(), settings.plugin_toggles.end(),
                                     [&](const PluginToggle& t) { return t.name == name; });
    if (toggle != settings.plugin_toggles.end() && !toggle->enabled) return fail("disabled by plugins.toml");

    // 7 to 9.
    const fs::path plugin_dir = manifest_path.has_parent_path() ? manifest_path.parent_path() : fs::path(".");
    std::optional<std::string> chosen;
    // A component gets an entry path in any case: the manifest's, or plugin.wasm next to the
    // manifest. The other classes have one only when binary_path is given, and `resolved` stays
    // empty otherwise.
    if (kind == RuntimeClass::Wasm) {
        chosen = runtime->wasm && runtime->wasm->component_path ? *runtime->wasm->component_path : "plugin.wasm";
    } else if (runtime && runtime->subprocess && runtime->subprocess->binary_path) {
        chosen = *runtime->subprocess->binary_path;
    }
    std::optional<fs::path> resolved;
    if (chosen) {
        auto confined = confine_entry_path(plugin_dir, *chosen);
        if (!confined) return fail("entry path rejected: " + confined.error());
        resolved = std::move(*confined);
    }

    // 10.
    std::optional<fs::path> verified;
    std::optional<FolderTrust> trust;
    // Components are left to load_wasm_component, which holds the bytes that it checks and loads.
    if (settings.plugin_signature_verification && kind != RuntimeClass::Wasm && resolved) {
        // The callback passes false because it is reached only when unsigned plugins are not
        // accepted; check_signatures returns before it in the other case.
        auto trusted = check_signatures(name, *resolved, plugin_dir, manifest_path, manifest_read(manifest_path, *text),
                                        trust_unsigned, anchors,
                                        [&] { return check_plugin_trust(name, *resolved, false, anchors); });
        if (!trusted) return fail("signature verification: " + trusted.error().display());
        trust = *trusted;
        // Handed to the runtime below. It stays empty when verification is switched off in the
        // settings or there is no entry path.
        verified = resolved;
    }

    // 11, 12.
    RuntimeStart started;
    if (kind == RuntimeClass::Wasm) {
        if (!runtimes.has_wasm_runner()) return fail("wasm plugin discovered but no WasmPluginRunner provided");
        // `resolved` can be dereferenced because the steps above always choose an entry path for
        // this class.
        started = load_wasm_component(*resolved, settings, trust_unsigned, plugin_dir, manifest_path, name, anchors,
                                      runtimes, *spec, *text, trust);
        if (!started) return fail(started.error());
    } else if (kind == RuntimeClass::Subprocess) {
        // `runtime` itself may be absent, since a manifest without one falls into this class by
        // default.
        if (!runtime || !runtime->subprocess || !runtime->subprocess->binary_path) {
            return fail(fmt::format("SubprocessPluginRunner::load: subprocess RPC parse error: plugin {}: manifest is "
                                    "missing [runtime.subprocess].binary_path",
                                    name));
        }
        started = runtimes.start_subprocess(*spec, manifest_path, verified);
        if (!started) return fail("SubprocessPluginRunner::load: " + started.error());
    } else {
        started = runtimes.start_mcp_bridge(*spec, manifest_path, verified);
        if (!started) return fail("McpBridgePluginRunner::load: " + started.error());
    }
    // The runner can be null even on success, as with CheckOnlyRuntimes, so the error field and
    // not the runner tells whether the load passed.
    PluginLoadOutcome outcome{manifest_path, name, name_space, std::nullopt, std::move(*started), kind};
    outcome.trust = trust;
    return outcome;
}

// Lists the folders directly under `root` that hold a plugin.toml, in the order the file system
// gives them, which is not sorted. A root that cannot be examined ends quietly in an empty list;
// one that exists but cannot be listed earns a warning.
std::vector<fs::path> find_on_disk_manifests(const fs::path& root) {
    std::vector<fs::path> manifests;
    std::error_code ec;
    (void)fs::status(root, ec);
    if (ec) {
        QLOG_DEBUG(target, "on-disk plugins root does not exist \u2014 skipping", {{"root", root.string()}});
        return manifests;
    }
    fs::directory_iterator it(root, ec);
    if (ec) {
        QLOG_WARN(target, "on-disk plugins discovery: read_dir failed",
                  {{"root", root.string()}, {"error", qorva_base::io_error_display(ec)}});
        return manifests;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // A failed step ends the listing but keeps the manifests found so far.
        if (ec) break;
        const fs::path path = it->path();
        std::error_code entry_ec;
        // Has to come before is_directory, which follows links and would accept a link to a
        // folder.
        if (it->is_symlink(entry_ec)) {
            QLOG_WARN(target, "skipping symlink in plugins dir for security", {{"path", path.string()}});
            continue;
        }
        if (entry_ec || !fs::is_directory(path, entry_ec)) continue;
        fs::path manifest = path / "plugin.toml";
        // This test follows links, so a linked plugin.toml is listed; confine_manifest later
        // judges it by where it really lies.
        if (!fs::is_regular_file(manifest, entry_ec)) continue;
        manifests.push_back(std::move(manifest));
    }
    return manifests;
}

namespace {

/// The loads of one discovery, each on its own thread, and which of them are still running.
class ConcurrentLoads {
public:
    // The slots exist from the start, so outcome i belongs to manifest i in whatever order the
    // loads finish.
    explicit ConcurrentLoads(std::size_t count) : m_outcomes(count), m_done(count, false) {}

    // To be called once for each index: m_finished counts calls, so a repeated one would let
    // wait_all return before the last load is done. The lock is released before notifying, so the
    // woken waiter does not run straight into it.
    void finish(std::size_t index, PluginLoadOutcome outcome) {
        {
            std::lock_guard lock(m_mutex);
            m_outcomes[index] = std::move(outcome);
            m_done[index] = true;
            ++m_finished;
        }
        m_changed.notify_all();
    }
    /// True when every load has finished within `wait`.
    bool wait_all(std::chrono::milliseconds wait) {
        std::unique_lock lock(m_mutex);
        // The predicate covers spurious wake-ups and loads that finished before the wait began.
        return m_changed.wait_for(lock, wait, [&] { return m_finished == m_done.size(); });
    }
    // A snapshot: a load listed here may finish a moment later.
    [[nodiscard]] std::vector<std::size_t> pending() const {
        std::lock_guard lock(m_mutex);
        std::vector<std::size_t> out;
        for (std::size_t i = 0; i < m_done.size(); ++i)
            if (!m_done[i]) out.push_back(i);
        return out;
    }
    /// Only after every thread has been joined.
    [[nodiscard]] std::vector<PluginLoadOutcome> take() { return std::move(m_outcomes); }

private:
    // Mutable so that the const pending() can lock it. take() does without it, which is why the
    // threads must be gone by then.
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<PluginLoadOutcome> m_outcomes;
    // Neighbouring flags of a vector<bool> share storage, so even writes to different indexes need
    // the lock.
    std::vector<bool> m_done;
    std::size_t m_finished = 0;
};

/// What every load of one discovery shares: the trust anchors, the unsigned switch and the one
/// allowed root (canonical when it can be).
struct LoadSetting {
    std::vector<TrustAnchor> anchors;
    bool trust_unsigned = false;
    std::vector<fs::path> allowed_roots;
};

// Reads the keys and the environment once, so all loads given the result see the same anchors and
// switch. The root is resolved because confine_manifest compares it as given for components; if
// that fails, it is used as written.
LoadSetting load_setting(const fs::path& root, const PluginsToml& settings) {
    std::error_code ec;
    fs::path canonical_root = fs::canonical(root, ec);
    if (ec) canonical_root = root;
    return LoadSetting{load_trust_anchors(settings), trust_unsigned_requested(), {canonical_root}};
}

void note_on_stderr(std::string_view line) {
    std::string text(line);
    // The newline is added first so that the line goes out in a single write call.
    text += '\n';
    qorva_base::write_standard_error(text);
}

} // namespace

// Runs one thread per manifest and returns when all have ended. `wait.quiet` limits only the
// silence and not the loads: once it has passed, the plugins still running are named, and the
// joins go on waiting for them.
std::vector<PluginLoadOutcome> load_on_disk_plugins(std::span<const fs::path> manifests, const fs::path& root,
                                                    const PluginRuntimes& runtimes, const PluginsToml& settings,
                                                    const DiscoveryWait& wait) {
    if (manifests.empty()) return {};
    const LoadSetting setting = load_setting(root, settings);

    // Every plugin starts at once, so one that never answers costs its own handshake deadline
    // and not the sum of everyone's; the outcomes keep the listing order.
    ConcurrentLoads loads(manifests.size());
    std::vector<std::thread> threads;
    threads.reserve(manifests.size());
    for (std::size_t i = 0; i < manifests.size(); ++i) {
        // The index is captured by value because the loop changes it while the threads are already
        // running.
        threads.push_back(qorva_base::start_thread_or_throw([&, i] {
            PluginLoadOutcome outcome;
            // An exception leaving a thread would end the process through std::terminate. One
            // derived from std::exception becomes a failed outcome instead, and finish() is still
            // reached, so the load does not stay pending.
            try {
                outcome = load_plugins(manifests[i], setting.allowed_roots, setting.anchors, runtimes, settings,
                                       setting.trust_unsigned);
            } catch (const std::exception& e) {
                outcome = failed(manifests[i], std::string(unparsed), std::string(unparsed), RuntimeClass::Static,
                                 std::string("load failed: ") + e.what());
            }
            loads.finish(i, std::move(outcome));
        }));
    }
    if (!loads.wait_all(wait.quiet)) {
        // Start-up is held up: say by whom, rather than stand silent.
        for (const std::size_t i : loads.pending()) {
            const fs::path dir = manifests[i].parent_path();
            const std::string line =
                fmt::format("quorvel-core: waiting for plugin {} to start ({})", dir.filename().string(), dir.string());
            QLOG_INFO(target, "waiting for on-disk plugin to start", {{"manifest", manifests[i].string()}});
            // The caller's function replaces standard error; a line goes to one or the other.
            if (wait.note) {
                wait.note(line);
            } else {
                note_on_stderr(line);
            }
        }
    }
    // Must come before take(), which moves the outcomes without the lock, and before the locals
    // used by the threads go out of scope.
    for (auto& thread : threads) thread.join();
    return loads.take();
}

namespace {

/// The manifests of each plugins root, a folder name taken once: by the first root holding it.
std::vector<std::pair<fs::path, std::vector<fs::path>>> manifests_by_root() {
    std::vector<std::pair<fs::path, std::vector<fs::path>>> found;
    std::vector<fs::path> names;
    for (const auto& root : plugin_roots()) {
        std::vector<fs::path> kept;
        for (auto& manifest : find_on_disk_manifests(root)) {
            const fs::path name = manifest.parent_path().filename();
            // The names are collected across all roots and are those of the folders, not the ones
            // inside the manifests. With `demo` in both the main and the legacy root, the main one
            // is kept because plugin_roots lists it first.
            if (std::find(names.begin(), names.end(), name) != names.end()) continue;
            names.push_back(name);
            kept.push_back(std::move(manifest));
        }
        // A root with nothing left is dropped, so the callers do not load trust anchors for it.
        if (!kept.empty()) found.emplace_back(root, std::move(kept));
    }
    return found;
}

} // namespace

// Takes the roots one after another, with the plugins of each loaded together, and appends the
// outcomes to on_disk, failed ones included. Health hears only of failures, under the outcome's
// name, which is `<unparsed>` if the manifest was not understood. `validated.settings` has to be
// set, as validate_plugins does.
void discover_on_disk_plugins(ValidatedPlugins& validated, qorva_plugin_api::PluginHealth& health,
                              const PluginRuntimes& runtimes, const DiscoveryWait& wait) {
    for (const auto& [root, manifests] : manifests_by_root()) {
        for (auto& outcome : load_on_disk_plugins(manifests, root, runtimes, *validated.settings, wait)) {
            if (outcome.error) health.record_failure(outcome.name);
            validated.on_disk.push_back(std::move(outcome));
        }
    }
}

namespace {

/// Every check of a load, and no process started: what the next session would find. A
/// component is loaded by `wasm` when there is one, which is what a session does with it.
class CheckOnlyRuntimes final : public PluginRuntimes {
public:
    // Null is allowed and means that components are not loaded. The pointer is not owned, so the
    // runtimes behind it must outlive this object.
    explicit CheckOnlyRuntimes(const PluginRuntimes* wasm) : m_wasm(wasm) {}
    // Says yes when no runtimes were given, so that load_plugins goes on to read the component and
    // check its signature rather than stop at the missing runner.
    bool has_wasm_runner() const override { return m_wasm == nullptr || m_wasm->has_wasm_runner(); }
    RuntimeStart load_wasm(std::span<const std::uint8_t> component, const PluginSpec& manifest) const override {
        if (m_wasm == nullptr) return nullptr;
        auto loaded = m_wasm->load_wasm(component, manifest);
        if (!loaded) return std::unexpected(std::move(loaded.error()));
        // The loaded runner is dropped; a null runner without an error reports that loading
        // worked.
        return nullptr;
    }
    // Success without starting anything: by this point load_plugins has already done its checks.
    RuntimeStart start_subprocess(const PluginSpec&, const fs::path&, const std::optional<fs::path>&) const override {
        return nullptr;
    }
    RuntimeStart start_mcp_bridge(const PluginSpec&, const fs::path&, const std::optional<fs::path>&) const override {
        return nullptr;
    }

private:
    const PluginRuntimes* m_wasm;
};

} // namespace

// Walks the same manifests through the same load_plugins as discovery, but in the calling thread,
// so an exception reaches the caller instead of becoming an outcome. A plugin that passes has no
// error and a null runner, so results have to be judged by the error.
std::vector<PluginLoadOutcome> check_on_disk_plugins(const PluginsToml& settings, const PluginRuntimes* wasm) {
    const CheckOnlyRuntimes runtimes(wasm);
    std::vector<PluginLoadOutcome> outcomes;
    for (const auto& [root, manifests] : manifests_by_root()) {
        const LoadSetting setting = load_setting(root, settings);
        for (const auto& manifest : manifests) {
            outcomes.push_back(load_plugins(manifest, setting.allowed_roots, setting.anchors, runtimes, settings,
                                            setting.trust_unsigned));
        }
    }
    return outcomes;
}

} // namespace qorva_agent::plugins
