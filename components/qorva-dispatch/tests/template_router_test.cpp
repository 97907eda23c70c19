/*
 * Tests directive handling and the fallback draw. Each table row goes through extraction and
 * parsing separately, and rows that name a kind also go through a router. The last test uses a
 * fixed seed to check that requests without a directive spread evenly over the kinds.
 */
#include <qorva_dispatch/template_router.hpp>

#include <gtest/gtest.h>

#include <array>

namespace qd = qorva_dispatch;

namespace {

TEST(TemplateRouterTest, DirectivesWinWhenRecognised) {
    struct Case {
        const char* request;
        std::optional<qd::TemplateKind> kind; ///< none: sampled
    };
    // The rows without a kind fail for different reasons: an empty value before the space, a full
    // stop kept as part of the value, a first marker that hides the valid second one, and no
    // marker.
    const Case cases[] = {
        {"please @@template=CONSENSUS compare the two designs", qd::TemplateKind::Consensus},
        {"@@template=self-critique", qd::TemplateKind::SelfCritique},
        {"@@template=SELF_CRITIQUE now", qd::TemplateKind::SelfCritique},
        {"@@template=selfcritique", qd::TemplateKind::SelfCritique},
        {"run (@@template=direct) it", qd::TemplateKind::Direct},
        {"\"@@template=hierarchical\"", qd::TemplateKind::Hierarchical},
        {"@@template=adaptive, then", qd::TemplateKind::Adaptive},
        {"@@template=consensus\u3000wide space", qd::TemplateKind::Consensus},
        {"@@template= consensus", std::nullopt},
        {"@@template=consensus.", std::nullopt},
        {"@@template=bogus @@template=direct", std::nullopt},
        {"no marker at all", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto value = qd::template_directive_value(c.request);
        // A missing marker is turned into a parse error, so one has_value check covers it and
        // unrecognised values alike.
        const auto parsed = value ? qd::parse_template_directive(*value) : std::unexpected(std::string());
        if (c.kind) {
            ASSERT_TRUE(parsed.has_value()) << c.request;
            EXPECT_EQ(*parsed, *c.kind) << c.request;
            // The router answers the same, whatever its counts.
            qd::TemplateRouter router;
            // Fifty successes make Direct draw from Beta(51, 1), so a router that ignored the
            // directive would mostly answer Direct.
            for (int i = 0; i < 50; ++i) router.scorer().record(qd::TemplateKind::Direct, true);
            EXPECT_EQ(*router.choose(c.request), *c.kind) << c.request;
        } else {
            EXPECT_FALSE(parsed.has_value()) << c.request;
        }
    }
    EXPECT_EQ(qd::parse_template_directive("  Bogus ").error(), "bogus");
}

TEST(TemplateRouterTest, WithoutDirectiveEveryKindIsSampled) {
    std::array<std::uint8_t, 32> seed{};
    seed[0] = 42;
    qd::TemplateRouter router(seed);
    std::array<int, 5> hits{};
    for (int i = 0; i < 5000; ++i) ++hits[static_cast<std::size_t>(*router.choose("fix the build"))];
    // Choosing records nothing, so the odds stay at one in five; the standard deviation is about
    // 28.
    for (int h : hits) EXPECT_NEAR(h, 1000, 150);
}

} // namespace
