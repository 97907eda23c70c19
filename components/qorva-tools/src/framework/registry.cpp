/*
 * Keeps the registered tools and one circuit breaker per tool name, each group behind its own
 * reader-writer lock. The list holds tools in order of registration and may contain a name more
 * than once; the name map points to the one that lookups return. Registration makes sure of the
 * breaker first and then changes list and map under one lock. Breakers stay when their tools are
 * dropped. Callers receive shared pointers, so a tool in use survives its removal.
 */
#include <algorithm>
#include <functional>
#include <mutex>
#include <qorva_base/log.hpp>
#include <qorva_tools/framework/registry.hpp>
#include <qorva_types/tool_definition.hpp>
#include <unordered_set>

namespace qorva_tools {

// Hashing through a view lets the maps be searched by string_view without building a string.
std::size_t ToolRegistry::NameHash::operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
}

// The clock is kept by address and handed to each breaker, so it must outlive the registry.
ToolRegistry::ToolRegistry(const qorva_base::Clock& clock) : m_clock(&clock) {}

ToolRegistry::~ToolRegistry() = default;

// An existing breaker is kept, so a tool that replaces another inherits its failure history.
// Search and insertion share one exclusive lock, so two threads cannot both create one.
void ToolRegistry::ensure_breaker(std::string_view name) {
    std::unique_lock lock(m_breakers_mutex);
    if (m_breakers.find(name) != m_breakers.end()) {
        return;
    }
    m_breakers.emplace(std::string(name), std::make_shared<qorva_config::CircuitBreaker>(
                                              breaker_failure_threshold, breaker_failure_window,
                                              breaker_recovery_timeout, *m_clock));
}

// Hands out a shared pointer, so the breaker is used after the lock is released; null means that
// no breaker was made for the name.
std::shared_ptr<qorva_config::CircuitBreaker>
ToolRegistry::breaker_for(std::string_view name) const {
    std::shared_lock lock(m_breakers_mutex);
    auto found = m_breakers.find(name);
    return found == m_breakers.end() ? nullptr : found->second;
}

// A null or unavailable tool is turned away before a breaker is made for it.
void ToolRegistry::register_tool(std::unique_ptr<Tool> tool) {
    if (!tool) {
        return;
    }
    if (!tool->is_available()) {
        QLOG_INFO("qorva_tools::registry",
                  "skipping registration of tool whose backend is not configured",
                  {{"tool", std::string(tool->name())}});
        return;
    }
    // The breaker exists before the tool is listed, so every listed name has one.
    ensure_breaker(tool->name());
    std::shared_ptr<const Tool> listed(std::move(tool));
    std::unique_lock lock(m_tools_mutex);
    // A later tool of a name listed already stays behind the first one.
    m_by_name.try_emplace(std::string(listed->name()), listed);
    m_tools.push_back(std::move(listed));
}

// Removes each listed tool of the same name and puts the new one at the end of the list. Unlike
// register_tool, it does not ask is_available().
void ToolRegistry::register_replacing(std::unique_ptr<Tool> tool) {
    if (!tool) {
        return;
    }
    ensure_breaker(tool->name());
    std::shared_ptr<const Tool> replacement(std::move(tool));
    std::vector<std::shared_ptr<const Tool>> dropped; // released after the lock
    std::unique_lock lock(m_tools_mutex);
    auto removed = std::ranges::remove_if(m_tools, [&](const std::shared_ptr<const Tool>& listed) {
        return listed->name() == replacement->name();
    });
    // Moving the pointers out first keeps the erase from destroying tools while the lock is held,
    // as a destructor may be slow or call back into the registry.
    dropped.assign(std::make_move_iterator(removed.begin()),
                   std::make_move_iterator(removed.end()));
    m_tools.erase(removed.begin(), removed.end());
    m_by_name.insert_or_assign(std::string(replacement->name()), replacement);
    m_tools.push_back(std::move(replacement));
    lock.unlock();
}

// Names that match no tool have no effect, and an empty span drops every tool.
void ToolRegistry::retain_only(std::span<const std::string> names) {
    const std::unordered_set<std::string_view> kept(names.begin(), names.end());
    std::vector<std::shared_ptr<const Tool>> dropped; // released after the lock
    std::unique_lock lock(m_tools_mutex);
    auto removed = std::ranges::remove_if(m_tools, [&](const std::shared_ptr<const Tool>& listed) {
        return !kept.contains(listed->name());
    });
    dropped.assign(std::make_move_iterator(removed.begin()), std::make_move_iterator(removed.end()));
    m_tools.erase(removed.begin(), removed.end());
    // A name goes with all of its tools or stays with all of them: the first of a kept name is
    // still its first.
    std::erase_if(m_by_name, [&](const auto& entry) { return !kept.contains(entry.first); });
    lock.unlock();
}

// A name registered twice appears twice, just as size() counts both.
std::vector<std::string> ToolRegistry::tool_names() const {
    std::shared_lock lock(m_tools_mutex);
    std::vector<std::string> names;
    names.reserve(m_tools.size());
    for (const auto& tool : m_tools) {
        names.emplace_back(tool->name());
    }
    return names;
}

std::vector<qorva_types::ToolDefinition> ToolRegistry::definitions() const {
    // Schemas are built outside the lock: a tool may take its time to make one.
    auto listed = tools();
    std::vector<qorva_types::ToolDefinition> definitions;
    definitions.reserve(listed.size());
    for (const auto& tool : listed) {
        definitions.push_back(definition_of(*tool));
    }
    return definitions;
}

// The copy is a snapshot: later registrations do not change it, and it keeps its tools alive.
std::vector<std::shared_ptr<const Tool>> ToolRegistry::tools() const {
    std::shared_lock lock(m_tools_mutex);
    return m_tools;
}

std::shared_ptr<const Tool> ToolRegistry::find(std::string_view name) const {
    std::shared_lock lock(m_tools_mutex);
    auto found = m_by_name.find(name);
    return found == m_by_name.end() ? nullptr : found->second;
}

std::size_t ToolRegistry::size() const {
    std::shared_lock lock(m_tools_mutex);
    return m_tools.size();
}

// A name without a breaker counts as not open, so it does not block a call.
bool ToolRegistry::is_circuit_open(std::string_view name) const {
    auto breaker = breaker_for(name);
    return breaker && breaker->is_open();
}

// Every outcome other than Failed is recorded as a success.
void ToolRegistry::record_result(std::string_view name, CallOutcome outcome) const {
    auto breaker = breaker_for(name);
    if (!breaker) {
        return;
    }
    if (outcome == CallOutcome::Failed) {
        (void)breaker->record_failure();
    } else {
        (void)breaker->record_success();
    }
}

// An empty result sets an unknown name apart from a breaker that is closed.
std::optional<qorva_config::CircuitState> ToolRegistry::circuit_state(std::string_view name) const {
    auto breaker = breaker_for(name);
    if (!breaker) {
        return std::nullopt;
    }
    return breaker->state();
}

} // namespace qorva_tools
