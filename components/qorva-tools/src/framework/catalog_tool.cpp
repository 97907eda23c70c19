/*
 * Answers a tool's name, description, read-only and availability queries from the catalog entry
 * looked up by kind at construction, joined with the call's input or the backend state given then.
 */
#include <qorva_tools/framework/catalog_tool.hpp>
#include <nlohmann/json.hpp>

namespace qorva_tools {

// The description is read through m_entry, so the class must declare m_entry before m_description;
// an entry without a description gives an empty one.
CatalogTool::CatalogTool(ToolKind kind, BackendState backend)
    : m_entry(&catalog_entry(kind)),
      m_description(m_entry->description.value_or(std::string_view())), m_backend(backend) {}

CatalogTool::CatalogTool(ToolKind kind, std::string description, BackendState backend)
    : m_entry(&catalog_entry(kind)), m_description(std::move(description)), m_backend(backend) {}

std::string_view CatalogTool::name() const {
    return m_entry->name;
}

std::string_view CatalogTool::description() const {
    return m_description;
}

bool CatalogTool::is_read_only(const nlohmann::json& input) const {
    switch (m_entry->read_only) {
    case ReadOnlyRule::Always:
        return true;
    case ReadOnlyRule::Never:
        return false;
    case ReadOnlyRule::PerCall:
        // When the catalog gives no verdict for this input, the call counts as not read-only.
        return catalog_read_only(m_entry->kind, input).value_or(false);
    }
    return false;
}

bool CatalogTool::is_available() const {
    switch (m_entry->availability) {
    case AvailabilityRule::Always:
        return true;
    case AvailabilityRule::BackendFlag:
    case AvailabilityRule::SearchBackend:
        return m_backend == BackendState::Configured;
    }
    return false;
}

} // namespace qorva_tools
