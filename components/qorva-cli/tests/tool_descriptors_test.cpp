#include <qorva_cli/tool_descriptors.hpp>

#include <qorva_base/text.hpp>

#include <gtest/gtest.h>

namespace qorva_cli {
namespace {

std::vector<std::string_view> lines_of(std::string_view text) { return qorva_base::split(text, "\n"); }

TEST(ToolDescriptors, NamesAndLineStructure) {
    const auto descriptors = builtin_tool_descriptors();
    std::vector<std::string_view> names;
    for (const auto& d : descriptors) {
        names.push_back(d.name);
        EXPECT_FALSE(d.description.empty()) << d.name;
    }
    const auto& clarify_tool = descriptors[0];
    const auto& repo_map_tool = descriptors[1];
    const auto& skill_tool = descriptors[2];
    const auto& spawn_tool = descriptors[3];
    const auto& jsonl_tool = descriptors[4];
    const auto& delegate_tool = descriptors[5];
    const auto& gcloud_tool = descriptors[6];
    EXPECT_EQ(names, (std::vector<std::string_view>{"clarify", "RepoMap", "Skill", "Spawn", "Jsonl",
                                                    "Delegate", "gcloud"}));
    auto clarify = lines_of(clarify_tool.description);
    ASSERT_EQ(clarify.size(), 12u);
    EXPECT_EQ(clarify[1], "");
    EXPECT_EQ(clarify[4], "");
    EXPECT_EQ(clarify[10], "");
    auto jsonl = lines_of(jsonl_tool.description);
    ASSERT_EQ(jsonl.size(), 10u);
    EXPECT_EQ(jsonl[1], "");
    EXPECT_EQ(jsonl[8], "");
    EXPECT_EQ(jsonl[9], "file_path must be an absolute path.");
    EXPECT_EQ(lines_of(spawn_tool.description).size(), 6u);
    EXPECT_EQ(lines_of(delegate_tool.description).size(), 7u);
    EXPECT_EQ(lines_of(delegate_tool.description)[4].substr(0, 16), "- Batch:  provid");
    EXPECT_EQ(lines_of(gcloud_tool.description).size(), 7u);
    EXPECT_EQ(repo_map_tool.description.find('\n'), std::string_view::npos);
    EXPECT_EQ(skill_tool.description.find('\n'), std::string_view::npos);
    EXPECT_FALSE(clarify_tool.description.ends_with("\n"));
}

} // namespace
} // namespace qorva_cli
