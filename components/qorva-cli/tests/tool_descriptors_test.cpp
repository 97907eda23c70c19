#include <qorva_cli/tool_descriptors.hpp>

#include <qorva_base/text.hpp>

#include <gtest/gtest.h>

namespace qorva_cli {
namespace {

std::vector<std::string_view> lines_of(std::string_view text) { return qorva_base::split(text, "\n"); }

TEST(ToolDescriptors, NamesAndLineStructure) {
    std::vector<std::string_view> names;
    for (const auto& d : kBuiltinToolDescriptors) names.push_back(d.name);
    EXPECT_EQ(names, (std::vector<std::string_view>{"clarify", "RepoMap", "Skill", "Spawn", "Jsonl",
                                                    "Delegate", "gcloud"}));
    auto clarify = lines_of(kClarifyTool.description);
    ASSERT_EQ(clarify.size(), 12u);
    EXPECT_EQ(clarify[1], "");
    EXPECT_EQ(clarify[4], "");
    EXPECT_EQ(clarify[10], "");
    auto jsonl = lines_of(kJsonlTool.description);
    ASSERT_EQ(jsonl.size(), 10u);
    EXPECT_EQ(jsonl[1], "");
    EXPECT_EQ(jsonl[8], "");
    EXPECT_EQ(jsonl[9], "file_path must be an absolute path.");
    EXPECT_EQ(lines_of(kSpawnTool.description).size(), 6u);
    EXPECT_EQ(lines_of(kDelegateTool.description).size(), 7u);
    EXPECT_EQ(lines_of(kDelegateTool.description)[4].substr(0, 16), "- Batch:  provid");
    EXPECT_EQ(lines_of(kGcloudTool.description).size(), 7u);
    EXPECT_EQ(kRepoMapTool.description.find('\n'), std::string_view::npos);
    EXPECT_EQ(kSkillTool.description.find('\n'), std::string_view::npos);
    EXPECT_FALSE(kClarifyTool.description.ends_with("\n"));
}

} // namespace
} // namespace qorva_cli
