/*
 * Runs a tool by name through one of two callables, a plain one or one that also takes a
 * ToolContext, and can build the latter from a tool registry. Each entry point tries its own kind
 * first and falls back to the other, so a dispatcher holding just one serves both. With neither
 * set, the result is an error output.
 */
#include <qorva_tools/framework/dispatcher.hpp>

#include <qorva_tools/framework/registry.hpp>
#include <nlohmann/json.hpp>

namespace qorva_tools {
namespace {

ToolOutput no_backing_function() {
    return ToolOutput::error("ClosureDispatcher built with no backing function");
}

} // namespace

ClosureDispatcher::ClosureDispatcher(PlainFunction plain, ContextFunction with_context)
    : m_plain(std::move(plain)), m_with_context(std::move(with_context)) {}

ToolOutput ClosureDispatcher::dispatch(std::string_view name, nlohmann::json input) const {
    if (m_plain) {
        return m_plain(std::string(name), std::move(input));
    }
    if (m_with_context) {
        // The function still needs a context, so it gets one with an empty call id and no session.
        const auto context = ToolContext::detached();
        return m_with_context(std::string(name), std::move(input), context);
    }
    return no_backing_function();
}

ToolOutput ClosureDispatcher::dispatch_with_context(std::string_view name, nlohmann::json input,
                                                    const ToolContext& context) const {
    if (m_with_context) {
        return m_with_context(std::string(name), std::move(input), context);
    }
    // The plain function has no parameter for the context, so the call id, cancel token and write
    // hook are dropped.
    if (m_plain) {
        return m_plain(std::string(name), std::move(input));
    }
    return no_backing_function();
}

ClosureDispatcher::ContextFunction
core_registry_dispatch(std::shared_ptr<const ToolRegistry> registry) {
    return [registry = std::move(registry)](std::string name, nlohmann::json input,
                                            const ToolContext& context) -> ToolOutput {
        // The found tool is kept alive by its handle for the whole call; no registry lock is
        // held while it runs.
        auto tool = registry ? registry->find(name) : nullptr;
        // A null registry ends here too, with the same text as an unknown name.
        if (!tool) {
            return ToolOutput::error("tool '" + name + "' not in registry");
        }
        return tool->execute_with_context(std::move(input), context);
    };
}

} // namespace qorva_tools
