/*
 * Checks artifact template rendering and the rule that artifact paths stay under the skill root.
 * Both tests compare error texts literally as well as results, so changing a message breaks them.
 */
#include <qorva_skills/artifacts/artifacts.hpp>

#include <gtest/gtest.h>

namespace qs = qorva_skills;

TEST(ArtifactTemplates, Rendering) {
    // The value of v looks like a placeholder itself, which shows that inserted values are not
    // rendered again. The empty key shows that a placeholder with no name after the dot is an
    // ordinary lookup.
    const qs::NamedArguments args{{"name", "World"}, {"", "empty-key"}, {"v", "${args.name}"}};
    struct Case {
        std::string text;
        std::string expected; ///< the rendered text, or the error's display
    };
    const std::vector<Case> cases{
        {"plain $ text } {", "plain $ text } {"},
        {"Hello ${args.name}!", "Hello World!"},
        {"${args.}", "empty-key"},
        {"${args.v}", "${args.name}"},
        {"${ args.name}", "missing arg for placeholder ${ args.name}"},
        {"${foo}", "missing arg for placeholder ${foo}"},
        {"${args.x}", "missing arg for placeholder ${args.x}"},
        {"a ${args.name", "missing arg for placeholder ${unterminated ${{ in template}"},
    };
    for (const auto& c : cases) {
        auto rendered = qs::render_artifact_template(c.text, args);
        // Success and failure share one expected string, so a case states only the text it should
        // end with.
        EXPECT_EQ(rendered ? *rendered : rendered.error().display(), c.expected) << c.text;
    }
    EXPECT_EQ(qs::render_artifact_template("${args.x}", {}).error().display(),
              "missing arg for placeholder ${args.x}");
}

// Paths are judged as written: a/../b is refused although it would end up under the root, and ./a
// is accepted and joined without being normalised.
TEST(ArtifactTemplates, PathsStayUnderTheRoot) {
    const std::filesystem::path root = "/r";
    EXPECT_EQ(*qs::resolve_artifact_path("out/report.md", root), "/r/out/report.md");
    EXPECT_EQ(*qs::resolve_artifact_path("./a", root), "/r/./a");
    for (std::string_view bad : {"a/../b", "/etc/x", "../x"}) {
        auto resolved = qs::resolve_artifact_path(bad, root);
        ASSERT_FALSE(resolved) << bad;
        EXPECT_EQ(resolved.error().kind(), qs::ArtifactError::Kind::OutsideRoot);
    }
    EXPECT_EQ(qs::resolve_artifact_path("../x", root).error().display(),
              "artifact path '../x' resolves outside skill root: /r/../x");
}
