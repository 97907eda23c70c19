#pragma once
// A base for built-in tools that answers the catalog's constant operations from the tool kind's
// catalog row, so that a tool's implementation cannot drift from what the catalog fixes.
//
//     class ReadTool final : public qorva_tools::CatalogTool {
//     public:
//         ReadTool() : CatalogTool(qorva_tools::ToolKind::Read) {}
//         nlohmann::json input_schema() const override;
//         qorva_tools::ToolOutput execute(nlohmann::json input) const override;
//     };
//
// The input schema and `execute` stay for the tool to define. Kinds whose read-only rule or
// description comes with the tool itself override `is_read_only` or pass their description in.

#include <qorva_tools/framework/catalog.hpp>
#include <qorva_tools/framework/tool.hpp>
#include <nlohmann/json.hpp>

#include <string>

namespace qorva_tools {

/// Whether the backend of a tool whose availability is its backend flag was configured.
enum class BackendState {
    Configured,
    NotConfigured,
};

class CatalogTool : public Tool {
public:
    [[nodiscard]] ToolKind kind() const { return m_entry->kind; }
    [[nodiscard]] const CatalogEntry& entry() const { return *m_entry; }

    /// The row's name.
    [[nodiscard]] std::string_view name() const override;
    /// The row's description, or the one given to the constructor.
    [[nodiscard]] std::string_view description() const override;
    /// `Always` true, `Never` false; `PerCall` the catalog's rule for the input, or false for a
    /// kind whose rule comes with the tool (which then overrides this).
    [[nodiscard]] bool is_read_only(const nlohmann::json& input) const override;
    /// `Always` true; `BackendFlag` the backend state given to the constructor. `web` overrides
    /// this with its search-backend test.
    [[nodiscard]] bool is_available() const override;
    [[nodiscard]] bool supports_streaming() const override { return m_entry->streaming; }
    [[nodiscard]] std::size_t max_result_size() const override { return m_entry->max_result_size; }
    [[nodiscard]] ToolCategory category() const override { return m_entry->category; }
    [[nodiscard]] bool is_deferred() const override { return m_entry->deferred; }

protected:
    /// A tool of `kind` with the catalog's description (empty for a kind that has none there).
    explicit CatalogTool(ToolKind kind, BackendState backend = BackendState::Configured);
    /// A tool of `kind` whose description is composed when it is built.
    CatalogTool(ToolKind kind, std::string description,
                BackendState backend = BackendState::Configured);

private:
    const CatalogEntry* m_entry;
    std::string m_description;
    BackendState m_backend;
};

} // namespace qorva_tools
