#include <qorva_agent/backends/program_probe.hpp>

#include <qorva_json/reader.hpp>
#include <qorva_testkit/temp.hpp>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace qorva_agent::backends {
namespace {
namespace program_probe_test {

namespace fs = std::filesystem;
namespace tk = qorva_testkit;

/// Writes `text` to `path` in place (the same inode when the file exists).
void write_in_place(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

TEST(ProgramProbe, AnAnswerHoldsUntilTheFileChanges) {
    tk::TempDir dir;
    const auto program = dir.write("tool", "version 1\n");
    const auto memo = dir.path() / "answers.json";
    int asked = 0;
    std::optional<bool> reply = true;
    const auto ask = [&] {
        ++asked;
        return reply;
    };
    const auto answer = [&] { return remembered_program_answer("tool -v", program, memo, ask); };

    struct Step {
        const char* what;
        std::function<void()> change;
        std::optional<bool> reply;
        bool expected;
        int asks;
    };
    const std::vector<Step> steps = {
        {"first question", [] {}, true, true, 1},
        {"same file", [] {}, false, true, 0},
        {"changed in place", [&] { write_in_place(program, "version 22\n"); }, false, false, 1},
        {"replaced by another file", [&] {
             dir.write("tool.new", "version 3\n");
             fs::rename(dir.path() / "tool.new", program);
         }, true, true, 1},
        {"same again", [] {}, false, true, 0},
        {"no answer is not remembered", [&] { write_in_place(program, "v4\n"); }, std::nullopt, false, 1},
        {"so it is asked again", [] {}, true, true, 1},
        {"removed: asked every time", [&] { fs::remove(program); }, false, false, 1},
        {"still removed", [] {}, false, false, 1},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        reply = step.reply;
        asked = 0;
        EXPECT_EQ(answer(), step.expected);
        EXPECT_EQ(asked, step.asks);
    }
}

TEST(ProgramProbe, TheFileCarriesAnswersAndABadFileIsReplaced) {
    tk::TempDir dir;
    const auto program = dir.write("tool", "version 1\n");
    const auto memo = dir.path() / "home" / "answers.json";
    int asked = 0;
    const auto ask = [&]() -> std::optional<bool> {
        ++asked;
        return false;
    };

    // The first answer creates the file (and its folder) with the identity it belongs to.
    EXPECT_FALSE(remembered_program_answer("q1", program, memo, ask));
    EXPECT_EQ(asked, 1);
    auto stored = qorva_json::parse(dir.read("home/answers.json"));
    ASSERT_TRUE(stored);
    const auto identity = *program_identity(program);
    const auto& entry = stored->at("answers").at(0);
    EXPECT_EQ(entry.at("question"), "q1");
    EXPECT_EQ(entry.at("path"), program.string());
    EXPECT_EQ(entry.at("inode"), identity.inode);
    EXPECT_EQ(entry.at("size"), identity.size);
    EXPECT_EQ(entry.at("change_ns"), identity.change_ns);
    EXPECT_EQ(entry.at("answer"), false);

    // An answer another process left is taken as it is, for the identity it names.
    auto other = *stored;
    other["answers"][0]["question"] = "q2";
    other["answers"][0]["answer"] = true;
    write_in_place(memo, other.dump());
    asked = 0;
    EXPECT_TRUE(remembered_program_answer("q2", program, memo, ask));
    EXPECT_EQ(asked, 0);
    // Another identity in the file is not this file's answer.
    other["answers"][0]["question"] = "q3";
    other["answers"][0]["inode"] = identity.inode + 1;
    write_in_place(memo, other.dump());
    EXPECT_FALSE(remembered_program_answer("q3", program, memo, ask));
    EXPECT_EQ(asked, 1);

    // A file that is not ours, or too large to be, is asked past and written anew.
    const std::vector<std::pair<const char*, std::string>> bad = {
        {"q4", "{not json"},
        {"q5", R"({"answers":[{"question":"q5","path":1}]})"},
        {"q6", std::string(70 * 1024, ' ') + other.dump()},
    };
    for (const auto& [question, text] : bad) {
        SCOPED_TRACE(question);
        write_in_place(memo, text);
        asked = 0;
        EXPECT_FALSE(remembered_program_answer(question, program, memo, ask));
        EXPECT_EQ(asked, 1);
        auto rewritten = qorva_json::parse(dir.read("home/answers.json"));
        ASSERT_TRUE(rewritten);
        EXPECT_EQ(rewritten->at("answers").back().at("question"), question);
    }
    // A relative data home is found from the working directory, under its absolute name.
    EXPECT_EQ(program_answers_file("relative/home"),
              fs::current_path() / "relative/home/program-answers.json");
    // No file at all (no data home): still answered, nothing written.
    EXPECT_FALSE(program_answers_file(""));
    EXPECT_EQ(program_answers_file("/srv/q"), fs::path("/srv/q/program-answers.json"));
    asked = 0;
    EXPECT_FALSE(remembered_program_answer("q7", program, std::nullopt, ask));
    EXPECT_FALSE(remembered_program_answer("q7", program, std::nullopt, ask));
    EXPECT_EQ(asked, 1);
}

} // namespace program_probe_test
} // namespace
} // namespace qorva_agent::backends
