#pragma once
// `session_search`: the model searches the episodes of one memory tier (project by default)
// and gets ranked previews, at most one per past session.
//
//     qorva_tools::session_search::SessionSearchTool tool(memory);
//     tool.execute({{"query", "cache"}, {"limit", 2}});
//     // {"{\"count\":1,\"query\":\"cache\",\"results\":[{\"id\":…,\"partition\":\"Episodic\",
//     //  \"preview\":…,\"score\":…,\"session_id\":…,\"tier\":\"project\"}],\"success\":true}", false}
//
// The limit defaults to 3 and is held to 1..5. Hits of a session already shown are dropped and
// not replaced, so fewer than `limit` results can come back although the store found more.

#include <qorva_memory/memory.hpp>
#include <qorva_tools/framework/catalog_tool.hpp>

#include <nlohmann/json_fwd.hpp>

#include <memory>

namespace qorva_tools::session_search {

class SessionSearchTool final : public CatalogTool {
public:
    explicit SessionSearchTool(std::shared_ptr<const qorva_memory::Memory> memory);

    [[nodiscard]] nlohmann::json input_schema() const override;
    [[nodiscard]] ToolOutput execute(nlohmann::json input) const override;

private:
    std::shared_ptr<const qorva_memory::Memory> m_memory;
};

} // namespace qorva_tools::session_search
