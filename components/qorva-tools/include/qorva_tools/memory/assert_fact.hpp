#pragma once
// `assert_fact`: the model writes one (subject, predicate, object) fact into long-term memory,
// as the main agent, in the project tier by default; whether it supersedes an older fact of the
// same subject and predicate is the store's decision.
//
//     qorva_tools::assert_fact::AssertFactTool tool(memory);
//     tool.execute({{"subject", "user"}, {"predicate", "prefers"}, {"object", "tabs"}});
//     // {"{\"fact_id\":\"0190…\",\"success\":true,\"triple\":\"user prefers tabs\"}", false}
//
// The confidence defaults to 0.9 and is clamped to [0, 1].

#include <qorva_memory/memory.hpp>
#include <qorva_tools/framework/catalog_tool.hpp>

#include <nlohmann/json_fwd.hpp>

#include <memory>

namespace qorva_tools::assert_fact {

class AssertFactTool final : public CatalogTool {
public:
    explicit AssertFactTool(std::shared_ptr<const qorva_memory::Memory> memory,
                            const qorva_base::Clock& clock = qorva_base::system_clock());

    [[nodiscard]] nlohmann::json input_schema() const override;
    [[nodiscard]] ToolOutput execute(nlohmann::json input) const override;

private:
    std::shared_ptr<const qorva_memory::Memory> m_memory;
    const qorva_base::Clock* m_clock;
};

} // namespace qorva_tools::assert_fact
