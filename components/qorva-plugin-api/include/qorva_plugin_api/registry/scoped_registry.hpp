#pragma once
// Where the contributions of all plugins land during one engine assembly, and the sinks that
// append to its lists.
//
//     qorva_plugin_api::ScopedRegistry registry;
//     auto sink = registry.agents_sink();
//     (void)sink.register_entry(agent);              // ok
//     sink.register_entry(agent).error();            // "duplicate agent: reviewer"
//
// A sink is bound to one list (and, for tools, hooks, computer-use tools and user models, to the
// name of the registering plugin, stored with every entry). It compares names as exact bytes
// with every entry already listed, from any plugin; a refused entry leaves the list unchanged.
// Plugins never reach a sink directly: they register through the surfaces of surfaces.hpp.
//
// Not thread-safe, except for the health table: plugins register one after another on the
// bootstrap's task.

#include <qorva_plugin_api/health/plugin_health.hpp>
#include <qorva_plugin_api/registry/contributions.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorva_plugin_api {

/// One entry of the tools list.
struct ToolEntry {
    std::string plugin;
    /// "{namespace}::{tool name}".
    std::string full_name;
    PluginTool tool;
};

/// One entry of the hooks list. `event` is the index of the hook event in the engine's list of
/// hook events (session_start = 0 … pre_compact = 7).
struct HookEntry {
    std::string plugin;
    std::uint8_t event = 0;
    std::string name;
    friend bool operator==(const HookEntry&, const HookEntry&) = default;
};

/// One entry of the computer-use list.
struct CuaEntry {
    std::string plugin;
    CuaToolSpec spec;
    friend bool operator==(const CuaEntry&, const CuaEntry&) = default;
};

/// One entry of the user-models list.
struct UserModelRegistration {
    std::string plugin;
    UserModelEntry entry;
    friend bool operator==(const UserModelRegistration&, const UserModelRegistration&) = default;
};

/// One entry of the memory list: a tag and a record. Nothing in the system writes or reads it
/// yet; the memory surface only carries the plugin's partition sets.
struct MemoryEntry {
    std::uint32_t tag = 0;
    nlohmann::json item;
    friend bool operator==(const MemoryEntry&, const MemoryEntry&) = default;
};

/// The name a sink compares.
[[nodiscard]] inline std::string sink_key(const PluginAgent& agent) { return agent.name; }
[[nodiscard]] inline std::string sink_key(const PluginSkill& skill) { return skill.name; }
[[nodiscard]] inline std::string sink_key(const PluginRule& rule) { return rule.name; }
[[nodiscard]] inline std::string sink_key(const PluginMcpServer& server) { return server.name; }
[[nodiscard]] inline std::string sink_key(const BrowserToolSpec& spec) { return spec.name; }
[[nodiscard]] inline std::string sink_key(const UserModelEntry& entry) { return entry.name; }
[[nodiscard]] inline std::string sink_key(const SharedProviderPlugin& provider) {
    return provider ? provider->id() : std::string();
}

/// The sink of a list whose entries are the contributions themselves (agents, skills, rules,
/// MCP servers, providers, browser tools): refuses a name already listed with `refusal` and the
/// name ("duplicate agent: reviewer").
template <class T>
class RegistrationSink {
public:
    RegistrationSink(std::vector<T>& list, std::string_view refusal) : m_list(&list), m_refusal(refusal) {}

    [[nodiscard]] std::expected<void, std::string> register_entry(T entry) {
        const std::string key = sink_key(entry);
        for (const auto& listed : *m_list) {
            if (sink_key(listed) == key) return std::unexpected(std::string(m_refusal) + key);
        }
        m_list->push_back(std::move(entry));
        return {};
    }

private:
    std::vector<T>* m_list;
    std::string_view m_refusal;
};

/// "duplicate tool: {full name}".
class ToolSink {
public:
    ToolSink(std::vector<ToolEntry>& list, std::string plugin) : m_list(&list), m_plugin(std::move(plugin)) {}
    [[nodiscard]] std::expected<void, std::string> register_entry(std::string full_name, PluginTool tool);

private:
    std::vector<ToolEntry>* m_list;
    std::string m_plugin;
};

/// Never refuses.
class HookSink {
public:
    HookSink(std::vector<HookEntry>& list, std::string plugin) : m_list(&list), m_plugin(std::move(plugin)) {}
    [[nodiscard]] std::expected<void, std::string> register_entry(std::uint8_t event, std::string name);

private:
    std::vector<HookEntry>* m_list;
    std::string m_plugin;
};

/// Never refuses.
class CuaSink {
public:
    CuaSink(std::vector<CuaEntry>& list, std::string plugin) : m_list(&list), m_plugin(std::move(plugin)) {}
    [[nodiscard]] std::expected<void, std::string> register_entry(CuaToolSpec spec);

private:
    std::vector<CuaEntry>* m_list;
    std::string m_plugin;
};

/// "duplicate user_model: {name}".
class UserModelSink {
public:
    UserModelSink(std::vector<UserModelRegistration>& list, std::string plugin)
        : m_list(&list), m_plugin(std::move(plugin)) {}
    [[nodiscard]] std::expected<void, std::string> register_entry(UserModelEntry entry);

private:
    std::vector<UserModelRegistration>* m_list;
    std::string m_plugin;
};

/// Lists nothing and appends without a check.
class MemorySink {
public:
    explicit MemorySink(std::vector<MemoryEntry>& list) : m_list(&list) {}
    [[nodiscard]] std::vector<MemoryEntry> list() const { return {}; }
    void append(std::uint32_t tag, nlohmann::json item) { m_list->push_back({tag, std::move(item)}); }

private:
    std::vector<MemoryEntry>* m_list;
};

/// One per engine assembly. The lists only grow while plugins register; the loader then takes
/// them out. Not copyable or movable: sinks point into it.
class ScopedRegistry {
public:
    ScopedRegistry() = default;
    ScopedRegistry(const ScopedRegistry&) = delete;
    ScopedRegistry& operator=(const ScopedRegistry&) = delete;

    std::vector<ToolEntry> tools;
    std::vector<HookEntry> hooks;
    std::vector<PluginAgent> agents;
    std::vector<PluginSkill> skills;
    std::vector<PluginRule> rules;
    std::vector<PluginMcpServer> mcp_servers;
    std::vector<SharedProviderPlugin> providers;
    std::vector<BrowserToolSpec> browser;
    std::vector<CuaEntry> cua;
    /// Whether computer-use tools may be built from `cua`; the bootstrap sets it.
    bool cua_enabled = false;
    std::vector<UserModelRegistration> user_models;
    std::vector<MemoryEntry> memory;

    [[nodiscard]] PluginHealth& health() { return m_health; }
    [[nodiscard]] const PluginHealth& health() const { return m_health; }

    /// The sinks, each bound to its list (and to `plugin` where the entries carry it).
    [[nodiscard]] ToolSink tools_sink(std::string plugin) { return {tools, std::move(plugin)}; }
    [[nodiscard]] HookSink hooks_sink(std::string plugin) { return {hooks, std::move(plugin)}; }
    [[nodiscard]] RegistrationSink<PluginAgent> agents_sink() { return {agents, "duplicate agent: "}; }
    [[nodiscard]] RegistrationSink<PluginSkill> skills_sink() { return {skills, "duplicate skill: "}; }
    [[nodiscard]] RegistrationSink<PluginRule> rules_sink() { return {rules, "duplicate rule: "}; }
    [[nodiscard]] RegistrationSink<PluginMcpServer> mcp_servers_sink() {
        return {mcp_servers, "duplicate mcp server: "};
    }
    [[nodiscard]] RegistrationSink<SharedProviderPlugin> providers_sink() {
        return {providers, "duplicate provider: "};
    }
    [[nodiscard]] RegistrationSink<BrowserToolSpec> browser_sink() {
        return {browser, "duplicate browser_tool namespace: "};
    }
    [[nodiscard]] CuaSink cua_sink(std::string plugin) { return {cua, std::move(plugin)}; }
    [[nodiscard]] UserModelSink user_models_sink(std::string plugin) { return {user_models, std::move(plugin)}; }
    [[nodiscard]] MemorySink memory_sink() { return MemorySink(memory); }

private:
    PluginHealth m_health;
};

} // namespace qorva_plugin_api
