#pragma once
// The set of tools one engine (or sub-agent, or the `Script` tool's dispatcher) can run, in
// registration order, with one circuit breaker per tool name.
//
//     qorva_tools::ToolRegistry registry;
//     registry.register_tool(std::make_unique<ReadTool>(…));
//     if (auto tool = registry.find("Read"); tool && !registry.is_circuit_open("Read")) {
//         auto output = tool->execute_with_context(input, context);
//         registry.record_result("Read", output.is_error ? qorva_tools::CallOutcome::Failed
//                                                        : qorva_tools::CallOutcome::Succeeded);
//     }
//
// The registry does not run tools. It is internally synchronised: tools added while the program
// runs (MCP servers, plugins) appear to later lookups without the caller needing exclusive
// access, and a tool found by a lookup stays alive for as long as the caller holds it, even when
// `register_replacing` drops it from the list meanwhile. No lock is held while a tool runs.

#include <qorva_base/clock.hpp>
#include <qorva_config/circuit_breaker.hpp>
#include <qorva_tools/framework/tool.hpp>
#include <qorva_types/tool_definition.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qorva_tools {

/// How a call ended, as the executor reports it back.
enum class CallOutcome {
    Succeeded,
    Failed, ///< an error output, a timed-out call or a panicking call
};

class ToolRegistry {
public:
    /// Every tool breaker: three failures inside 30 s open it; it refuses calls for 60 s.
    static constexpr std::uint64_t breaker_failure_threshold = 3;
    static constexpr std::chrono::seconds breaker_failure_window{30};
    static constexpr std::chrono::seconds breaker_recovery_timeout{60};

    /// An empty registry whose breakers read `clock`, which must outlive it.
    explicit ToolRegistry(const qorva_base::Clock& clock = qorva_base::system_clock());
    ToolRegistry(const ToolRegistry&) = delete;
    ToolRegistry& operator=(const ToolRegistry&) = delete;
    ~ToolRegistry();

    /// Appends `tool` when its `is_available` answers true; otherwise logs "skipping
    /// registration of tool whose backend is not configured" (field `tool`) at info level and
    /// drops it. A tool of the same name already listed stays, ahead of the new one; a breaker
    /// that already exists for the name is kept with its state. A null tool is ignored.
    void register_tool(std::unique_ptr<Tool> tool);

    /// Drops every listed tool of the new tool's name and appends the new one at the end, without
    /// asking `is_available`; the name's breaker keeps its state. A null tool is ignored.
    void register_replacing(std::unique_ptr<Tool> tool);

    /// Drops every listed tool whose name is not one of `names` (exact bytes), keeping the order
    /// of the others and every breaker's state. Tools registered later are not affected.
    void retain_only(std::span<const std::string> names);

    /// Every tool's name in registration order, duplicates included.
    [[nodiscard]] std::vector<std::string> tool_names() const;
    /// One definition per tool, in registration order.
    [[nodiscard]] std::vector<qorva_types::ToolDefinition> definitions() const;
    /// The tools in registration order.
    [[nodiscard]] std::vector<std::shared_ptr<const Tool>> tools() const;
    /// The first registered tool whose name equals `name` byte for byte; null when none does.
    /// One look-up in the name index, whatever the number of tools.
    [[nodiscard]] std::shared_ptr<const Tool> find(std::string_view name) const;
    [[nodiscard]] bool contains(std::string_view name) const { return find(name) != nullptr; }
    [[nodiscard]] std::size_t size() const;
    [[nodiscard]] bool empty() const { return size() == 0; }

    /// True while the name's breaker refuses calls. An open breaker whose recovery time has
    /// passed turns half-open here and answers false. A name without a breaker answers false.
    [[nodiscard]] bool is_circuit_open(std::string_view name) const;
    /// Applies one call's outcome to the name's breaker: a failure is recorded; a success empties
    /// the failures and closes the breaker, whatever its state. A name without a breaker is
    /// ignored.
    void record_result(std::string_view name, CallOutcome outcome) const;
    /// The state of the name's breaker without changing it; nothing for a name without one.
    [[nodiscard]] std::optional<qorva_config::CircuitState>
    circuit_state(std::string_view name) const;

private:
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept;
    };
    using BreakerMap =
        std::unordered_map<std::string, std::shared_ptr<qorva_config::CircuitBreaker>, NameHash,
                           std::equal_to<>>;
    using NameIndex = std::unordered_map<std::string, std::shared_ptr<const Tool>, NameHash, std::equal_to<>>;

    [[nodiscard]] std::shared_ptr<qorva_config::CircuitBreaker>
    breaker_for(std::string_view name) const;
    void ensure_breaker(std::string_view name);

    const qorva_base::Clock* m_clock;
    mutable std::shared_mutex m_tools_mutex;
    /// Guarded by m_tools_mutex, like the index beside it.
    std::vector<std::shared_ptr<const Tool>> m_tools;
    /// For every name in `m_tools`, the first tool of that name in registration order. A tool's
    /// name never changes, so each change of the list keeps the index with it.
    NameIndex m_by_name;
    mutable std::shared_mutex m_breakers_mutex;
    BreakerMap m_breakers;
};

} // namespace qorva_tools
