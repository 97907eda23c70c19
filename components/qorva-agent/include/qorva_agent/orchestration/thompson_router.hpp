#pragma once
// The engine's template router: the Thompson-sampling router of the dispatch component behind
// template routing's interface. Its caller (GraphOrchestration) holds the lock around a choice.
//
//     auto router = std::make_shared<qorva_agent::orchestration::ThompsonTemplateRouter>();
//     GraphOrchestration orchestration(runtime, router);

#include <qorva_agent/orchestration/template_routing.hpp>
#include <qorva_dispatch/template_router.hpp>

namespace qorva_agent::orchestration {

class ThompsonTemplateRouter final : public TemplateRouter {
public:
    ThompsonTemplateRouter() = default;
    explicit ThompsonTemplateRouter(qorva_dispatch::TemplateRouter router) : m_router(std::move(router)) {}

    [[nodiscard]] std::optional<OrchestrationTemplate> choose(std::string_view request) override;

private:
    qorva_dispatch::TemplateRouter m_router;
};

} // namespace qorva_agent::orchestration
