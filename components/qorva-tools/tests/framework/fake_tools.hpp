#pragma once
// Minimal test tools and recording factories for the tool-framework tests.

#include <qorva_tools/framework/catalog_tool.hpp>
#include <qorva_tools/framework/dispatcher.hpp>
#include <qorva_tools/framework/tool_sets.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace qorva_tools {

// Readable failure messages for the records tests compare.
inline void PrintTo(const ToolOutput& output, std::ostream* os) {
    *os << (output.is_error ? "error " : "success ") << nlohmann::json(output.output).dump();
}

} // namespace qorva_tools

namespace qorva_tools_test {

/// A tool that overrides only the five required operations; `execute` answers "{name} ran: "
/// and the input as compact JSON, and counts its calls.
class PlainTool : public qorva_tools::Tool {
public:
    explicit PlainTool(std::string name, std::string description = "plain test tool",
                       bool read_only = true)
        : m_name(std::move(name)), m_description(std::move(description)), m_read_only(read_only) {}

    std::string_view name() const override { return m_name; }
    std::string_view description() const override { return m_description; }
    nlohmann::json input_schema() const override {
        return {{"type", "object"}, {"required", nlohmann::json::array({"path"})}};
    }
    bool is_read_only(const nlohmann::json&) const override { return m_read_only; }
    qorva_tools::ToolOutput execute(nlohmann::json input) const override {
        ++m_executes;
        return {m_name + " ran: " + input.dump(), input.contains("fail")};
    }

    int executes() const { return m_executes.load(); }

private:
    std::string m_name;
    std::string m_description;
    bool m_read_only;
    mutable std::atomic<int> m_executes{0};
};

/// A tool of one catalog kind with the catalog's values; `execute` answers "{name} ran".
class CatalogFakeTool final : public qorva_tools::CatalogTool {
public:
    explicit CatalogFakeTool(qorva_tools::ToolKind kind, qorva_tools::BackendState backend =
                                                             qorva_tools::BackendState::Configured)
        : CatalogTool(kind, backend) {}

    nlohmann::json input_schema() const override { return {{"type", "object"}}; }
    qorva_tools::ToolOutput execute(nlohmann::json) const override {
        return qorva_tools::ToolOutput::success(std::string(name()) + " ran");
    }
};

/// What one factory call saw.
struct FactoryCall {
    qorva_tools::ToolKind kind;
    const qorva_tools::FileCache* file_state;
    std::string project_root;
    std::shared_ptr<qorva_tools::ToolDispatcher> dispatcher;
    qorva_tools::PlanModeFlag plan_mode;
};

/// Factories for every built-in kind that build `CatalogFakeTool`s and record each call. The
/// spotify tools and `yuanbao` are built with their backend not configured, as the bootstrap
/// builds them.
class RecordingFactories {
public:
    RecordingFactories() {
        for (const auto& entry : qorva_tools::builtin_catalog()) {
            const auto kind = entry.kind;
            m_factories.set(kind, [this, kind](const qorva_tools::ToolBuildContext& context) {
                {
                    std::lock_guard lock(m_mutex);
                    m_calls.push_back({kind, context.file_state.get(),
                                       context.project_root.string(), context.dispatcher,
                                       context.plan_mode});
                }
                return std::make_unique<CatalogFakeTool>(
                    kind, placeholder(kind) ? qorva_tools::BackendState::NotConfigured
                                            : qorva_tools::BackendState::Configured);
            });
        }
    }

    qorva_tools::ToolFactories& factories() { return m_factories; }

    std::vector<FactoryCall> calls() const {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

    std::vector<FactoryCall> calls_of(qorva_tools::ToolKind kind) const {
        std::vector<FactoryCall> found;
        for (const auto& call : calls()) {
            if (call.kind == kind) {
                found.push_back(call);
            }
        }
        return found;
    }

    static bool placeholder(qorva_tools::ToolKind kind) {
        using qorva_tools::ToolKind;
        switch (kind) {
        case ToolKind::SpotifyPlayback:
        case ToolKind::SpotifyDevices:
        case ToolKind::SpotifyQueue:
        case ToolKind::SpotifySearch:
        case ToolKind::SpotifyPlaylists:
        case ToolKind::SpotifyAlbums:
        case ToolKind::SpotifyLibrary:
        case ToolKind::Yuanbao:
            return true;
        default:
            return false;
        }
    }

private:
    qorva_tools::ToolFactories m_factories;
    mutable std::mutex m_mutex;
    std::vector<FactoryCall> m_calls;
};

} // namespace qorva_tools_test
