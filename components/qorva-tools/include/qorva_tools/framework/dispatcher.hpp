#pragma once
// How a tool that runs other tools by name (the `Script` tool) reaches them without holding a
// registry.
//
//     auto core = qorva_tools::register_core_tools(factories, file_state, root, repo_map);
//     auto dispatcher = std::make_shared<qorva_tools::ClosureDispatcher>(
//         nullptr, qorva_tools::core_registry_dispatch(core));
//     auto output = dispatcher->dispatch("Read", {{"file_path", "/etc/hostname"}});

#include <qorva_tools/framework/tool.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qorva_tools {

class ToolRegistry;

/// Which implementation a dispatcher is, as the byte its third operation answers.
enum class DispatcherKind : std::uint8_t { Closure = 3 };

/// Runs a tool by name. Calls may overlap; implementations tolerate concurrent calls.
class ToolDispatcher {
public:
    virtual ~ToolDispatcher() = default;
    /// Runs `name` with `input` and no context of the caller's.
    [[nodiscard]] virtual ToolOutput dispatch(std::string_view name,
                                              nlohmann::json input) const = 0;
    /// Runs `name` with `input` under the caller's context.
    [[nodiscard]] virtual ToolOutput dispatch_with_context(std::string_view name,
                                                           nlohmann::json input,
                                                           const ToolContext& context) const = 0;
    /// Which kind of dispatcher this is.
    [[nodiscard]] virtual DispatcherKind dispatcher_kind() const = 0;
};

/// Forwards every dispatch to one of two caller-supplied functions, preferring the one that
/// matches what the caller has: a caller's context is passed on whenever a function can take
/// it, and a context is made (detached) only when the caller gave none and only the
/// context-taking function exists. Either, both or neither function may be given (an empty
/// std::function is "not given"); without any, every call answers the error output
/// "ClosureDispatcher built with no backing function".
class ClosureDispatcher final : public ToolDispatcher {
public:
    using PlainFunction = std::function<ToolOutput(std::string name, nlohmann::json input)>;
    using ContextFunction = std::function<ToolOutput(std::string name, nlohmann::json input,
                                                     const ToolContext& context)>;

    static constexpr DispatcherKind kind = DispatcherKind::Closure;

    ClosureDispatcher(PlainFunction plain, ContextFunction with_context);

    [[nodiscard]] ToolOutput dispatch(std::string_view name, nlohmann::json input) const override;
    [[nodiscard]] ToolOutput dispatch_with_context(std::string_view name, nlohmann::json input,
                                                   const ToolContext& context) const override;
    [[nodiscard]] DispatcherKind dispatcher_kind() const override { return kind; }

private:
    PlainFunction m_plain;
    ContextFunction m_with_context;
};

/// The context-taking function over a core registry: finds the first tool of the name and runs
/// its `execute_with_context` with the input and the context, returning its output unchanged;
/// an unknown name answers the error output "tool '{name}' not in registry". The function keeps
/// the registry alive.
[[nodiscard]] ClosureDispatcher::ContextFunction
core_registry_dispatch(std::shared_ptr<const ToolRegistry> registry);

} // namespace qorva_tools
