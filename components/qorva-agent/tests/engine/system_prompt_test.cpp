/*
 * Checks the assembled system prompt by comparing whole strings, so a changed separator, order or
 * wording fails a test. Each prompt test pins the clock, fills the inputs and a fake section
 * source, and passes them with a builder to build_system_prompt. The builder carries state from
 * one call to the next, so a test that wants a fresh prompt needs a new one. The last test covers
 * the upward search for the project root by itself.
 */
#include <chrono>
#include <gtest/gtest.h>
#include <qorva_agent/engine/system_prompt.hpp>
#include <qorva_testkit/clock.hpp>
#include <qorva_testkit/temp.hpp>

namespace {

namespace qc = qorva_agent::context;
using qorva_agent::engine::SkillEntry;

class Sources final : public qc::PromptSectionSource {
public:
    std::string instructions;
    std::string memory;
    // Mutable because the const skills_listing counts its calls here; the tests read it to tell a
    // reused section from one made again.
    mutable int listing_calls = 0;
    std::string project_instructions(const std::filesystem::path&) const override {
        return instructions;
    }
    std::string memory_section(const std::filesystem::path&) const override { return memory; }
    // Lists every skill it is handed, hidden ones too, so a hidden name stays out of the prompt
    // only if the caller filters first.
    std::string skills_listing(const std::vector<SkillEntry>& skills) const override {
        ++listing_calls;
        std::string out;
        for (const auto& skill : skills)
            out += "- " + skill.name + "\n";
        // Drops the newline after the last entry: "- deploy\n" becomes "- deploy", and the closing
        // tag then follows after a single newline.
        return out.empty() ? out : out.substr(0, out.size() - 1);
    }
};

/// 2026-03-05T23:30:00Z: the date in the prompt is the UTC date.
void set_utc_evening(qorva_testkit::FakeClock& clock) {
    // Half an hour before midnight UTC, so a local date in a zone one hour ahead would read
    // 2026-03-06 and fail the comparison.
    clock.set_system(qorva_base::SystemTime(std::chrono::seconds(1772753400)));
}

qc::SystemPromptInputs inputs_for(const std::filesystem::path& cwd) {
    qc::SystemPromptInputs inputs;
    inputs.working_directory = cwd;
    inputs.model = "m1";
    return inputs;
}

// The model and date are fixed here and must agree with inputs_for and set_utc_evening. The
// escaped bytes are a UTF-8 dash.
std::string intro(std::string_view cwd) {
    return std::string("You are an AI assistant that can use tools to help with tasks.\n"
                       "You are powered by the model m1.\n"
                       "Working directory: ") +
           std::string(cwd) +
           "\nCurrent date: 2026-03-05\n"
           "When constructing time-bound queries (web searches, news, releases \"this week\"), use "
           "the Current date above as the authoritative \"today\". Do NOT substitute a different "
           "month or year \xE2\x80\x94 your training cutoff is older than the Current date, and "
           "guessing a future month produces wrong queries.";
}

// The sizes count bytes, so any edit to these texts needs its number updated.
TEST(SystemPrompt, FixedTextsHaveTheirLengths) {
    EXPECT_EQ(qc::tool_guidance_text().size(), 892U);
    EXPECT_EQ(qc::memory_tools_text().size(), 614U);
    EXPECT_EQ(qc::toon_text().size(), 564U);
}

TEST(SystemPrompt, MinimalPromptIsIntroAndToolGuidance) {
    qorva_testkit::TempDir dir;
    qorva_testkit::FakeClock clock;
    set_utc_evening(clock);
    qc::SystemPromptBuilder builder;
    Sources sources;
    const auto prompt = qc::build_system_prompt(builder, inputs_for(dir.path()), sources, clock);
    EXPECT_EQ(prompt, intro(dir.path().string()) + "\n\n" + std::string(qc::tool_guidance_text()));
}

TEST(SystemPrompt, SectionsKeepTheirOrder) {
    qorva_testkit::TempDir dir;
    // Makes the temporary directory the project root, found from "sub" by walking up; without it
    // "project rule" would be left out.
    dir.make_dir(".git");
    qorva_testkit::FakeClock clock;
    set_utc_evening(clock);
    Sources sources;
    sources.instructions = "INSTRUCTIONS";
    sources.memory = "";
    qc::SystemPromptBuilder builder;
    auto inputs = inputs_for(dir.path() / "sub");
    // Set but empty: it still takes its place, hence the four newlines in a row in the expected
    // text, whereas the empty memory text leaves no gap.
    inputs.custom = std::string("");
    inputs.skills = {{"hidden", "", true, std::nullopt, false}, {"deploy", "d", false, std::nullopt, false}};
    inputs.memory_directory = dir.path() / "mem";
    inputs.toon = true;
    // Covers trimming, a blank rule that vanishes without a separator, and a project-only rule.
    inputs.plugin_rules = {{"  rule one  ", false}, {"   ", false}, {"project rule", true}};
    std::filesystem::create_directories(dir.path() / "sub");
    const auto prompt = qc::build_system_prompt(builder, inputs, sources, clock);
    const std::string expected =
        intro((dir.path() / "sub").string()) + "\n\n" + std::string(qc::tool_guidance_text()) +
        "\n\n" + "" + "\n\n" + "INSTRUCTIONS" + "\n\n" + std::string(qc::memory_tools_text()) +
        "\n\n" + std::string(qc::toon_text()) + "\n\n" +
        "<system-reminder>\nThe following skills are available for use with the Skill tool:\n\n- "
        "deploy\n</system-reminder>" +
        "\n\n" + "rule one\n\nproject rule";
    EXPECT_EQ(prompt, expected);
    EXPECT_EQ(builder.prompt, prompt);

    // Same TOON switch: the stored prompt; another switch: rebuilt from the stored sections.
    EXPECT_EQ(qc::build_system_prompt(builder, inputs, sources, clock), prompt);
    inputs.toon = false;
    const auto without_toon = qc::build_system_prompt(builder, inputs, sources, clock);
    EXPECT_EQ(without_toon.find("# TOON Format"), std::string::npos);
    // Still one after three builds: the rebuild without TOON took the skills section from the
    // builder.
    EXPECT_EQ(sources.listing_calls, 1);
}

TEST(SystemPrompt, ProjectOnlyRulesNeedAProjectRootAndHiddenSkillsAreLeftOut) {
    qorva_testkit::TempDir dir;
    qorva_testkit::FakeClock clock;
    set_utc_evening(clock);
    Sources sources;
    qc::SystemPromptBuilder builder;
    auto inputs = inputs_for(dir.path());
    // With no visible skill the listing isn't even requested, and the reminder block around it is
    // absent too.
    inputs.skills = {{"hidden", "", true, std::nullopt, false}};
    inputs.plugin_rules = {{"project rule", true}};
    const auto prompt = qc::build_system_prompt(builder, inputs, sources, clock);
    EXPECT_EQ(prompt, intro(dir.path().string()) + "\n\n" + std::string(qc::tool_guidance_text()));
    EXPECT_EQ(sources.listing_calls, 0);
}

TEST(SystemPrompt, FindProjectRootWalksUp) {
    qorva_testkit::TempDir dir;
    dir.make_dir("repo/.git");
    dir.make_dir("repo/a/b");
    EXPECT_EQ(qc::find_project_root(dir.path() / "repo/a/b"), dir.path() / "repo");
    // Holds only while no directory above the temporary one contains a .git, since the search
    // climbs past the start.
    EXPECT_EQ(qc::find_project_root(dir.path()), std::nullopt);
}

} // namespace
