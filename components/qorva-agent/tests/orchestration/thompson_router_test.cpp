/*
 * Routes one unmarked request repeatedly through a live `ThompsonTemplateRouter` and checks that
 * the router made every choice and that all five template values turn up.
 */
#include <qorva_agent/orchestration/thompson_router.hpp>

#include <gtest/gtest.h>

#include <set>

namespace qo = qorva_agent::orchestration;

namespace {

TEST(ThompsonTemplateRouterTest, RoutingGoesThroughTheRouterOverTheFiveKinds) {
    qo::ThompsonTemplateRouter router;
    std::set<std::uint8_t> sources;
    std::set<std::uint8_t> templates;
    // One call yields one template, so 200 rounds are pooled in sets; a template not drawn in any
    // round fails the test.
    for (int i = 0; i < 200; ++i) {
        const auto route = qo::route_template("fix the flaky test", &router, qo::no_template);
        sources.insert(static_cast<std::uint8_t>(route.source));
        templates.insert(route.template_);
        EXPECT_TRUE(qo::routed_graph(route.graph_name).has_value()) << route.graph_name;
    }
    EXPECT_EQ(sources, (std::set<std::uint8_t>{static_cast<std::uint8_t>(qo::RouteSource::Router)}));
    EXPECT_EQ(templates, (std::set<std::uint8_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(router.choose("@@template=consensus go"), qo::OrchestrationTemplate::Consensus);
}

} // namespace
