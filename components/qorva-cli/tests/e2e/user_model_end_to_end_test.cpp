// The user model through the real program: two one-shot runs in one project against the
// scripted Anthropic server on 127.0.0.1; the first leaves its observation in the project's
// user-model file, the second's system prompt carries the user-context block.

#include "cli_process.hpp"

#include <qorva_memory/paths/paths.hpp>
#include <qorva_testkit/env.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace qorva_cli {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

struct Project {
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server;
    fs::path base = home.dir().make_dir("base");
    fs::path repo = home.dir().make_dir("repo");

    testing::CliRun run(const std::string& prompt,
                        std::vector<std::pair<std::string, std::string>> env = {},
                        std::vector<std::string> more = {}) {
        server.enqueue(testing::text_answer("ok"));
        testing::CliOptions options;
        options.env = {{"QORVA_MEMORY_DIR", base.string()}};
        options.env.insert(options.env.end(), env.begin(), env.end());
        options.cwd = repo;
        std::vector<std::string> args{"--provider", "anthropic",  "--api-key", "test",
                                      "--base-url", server.url(), "--no-color"};
        args.insert(args.end(), more.begin(), more.end());
        args.push_back(prompt);
        return testing::run_cli(args, options);
    }
    /// The session file of the latest run.
    nlohmann::json latest_session() const {
        const fs::path dir = home.quorvel_home() / "sessions";
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (entry.path().extension() != ".json" || entry.path().filename() == "index.json")
                continue;
            std::ifstream in(entry.path());
            return nlohmann::json::parse(in);
        }
        return {};
    }
    fs::path user_model_file() const {
        return base / "projects" / qorva_memory::project_slug(repo.string()) / "memory" / "user-model.json";
    }
    std::string last_system() const {
        const auto requests = server.requests();
        if (requests.empty()) return {};
        const auto body = requests.back().json_body();
        return body.at("system").at(0).at("text").get<std::string>();
    }
};

TEST(UserModelEndToEnd, TheFirstRunObservesAndTheSecondPromptCarriesTheBlock) {
    Project p;
    std::ofstream(p.home.quorvel_home() / "config.toml") << "[plan]\nplan_first = true\n";
    auto first = p.run("PLEASE FIX THE BUILD NOW!!!");
    ASSERT_EQ(first.code, 0) << first.err;
    EXPECT_THAT(p.last_system(), ::testing::Not(HasSubstr("# User context (from rolling profile)")));
    ASSERT_TRUE(fs::exists(p.user_model_file())) << p.user_model_file();
    std::ifstream in(p.user_model_file());
    const auto state = nlohmann::json::parse(in);
    const auto& user = state.at("users").at("default");
    EXPECT_EQ(user.at("obs_count"), 1);
    EXPECT_GT(user.at("brief").at("last_observed_ts").get<std::int64_t>(), 0);
    EXPECT_GT(user.at("brief").at("style").at("energy").get<double>(), 0.05);

    auto second = p.run("and the docs");
    ASSERT_EQ(second.code, 0) << second.err;
    const std::string system = p.last_system();
    const auto plan = system.find("# Plan-first preference\n\n");
    const auto block = system.find("\n\n# User context (from rolling profile)\n- style: formality=");
    ASSERT_NE(plan, std::string::npos) << system;
    ASSERT_NE(block, std::string::npos) << system;
    EXPECT_LT(plan, block);
    EXPECT_THAT(system, HasSubstr("do not over-plan trivial changes.\n\n# User context (from rolling profile)\n"));
    EXPECT_THAT(system, HasSubstr("they already knowtheir own profile.\n"));
}

TEST(UserModelEndToEnd, AResumedSessionSendsTheBlockItWasMadeWith) {
    Project p;
    ASSERT_EQ(p.run("PLEASE FIX THE BUILD NOW!!!").code, 0);
    // The first session was made without a block (nothing was known yet): its resumes send none,
    // whatever the profile learned since.
    for (int i = 0; i < 2; ++i) {
        auto resumed = p.run("more!!!", {}, {"--continue"});
        ASSERT_EQ(resumed.code, 0) << resumed.err;
        EXPECT_THAT(p.last_system(),
                    ::testing::Not(HasSubstr("# User context (from rolling profile)")));
    }
    EXPECT_FALSE(p.latest_session().contains("user_context"));
}

TEST(UserModelEndToEnd, ABlockTakenAtCreationIsStoredAndResumesRepeatItByteForByte) {
    Project p;
    ASSERT_EQ(p.run("PLEASE FIX THE BUILD NOW!!!").code, 0);
    // Only one session at a time in the sessions folder: the second run's is the one resumed.
    fs::remove_all(p.home.quorvel_home() / "sessions");
    ASSERT_EQ(p.run("and the docs").code, 0);
    const std::string made_with = p.last_system();
    ASSERT_THAT(made_with, HasSubstr("# User context (from rolling profile)"));
    const auto stored = p.latest_session();
    ASSERT_TRUE(stored.contains("user_context")) << stored.dump();
    EXPECT_TRUE(made_with.ends_with(stored.at("user_context").get<std::string>()));
    // Each run moves the profile; the resumed session's system text stays what it was.
    for (const char* text : {"SHOUTING AGAIN!!! 🎉🎉", "quiet please, formally"}) {
        auto resumed = p.run(text, {}, {"--continue"});
        ASSERT_EQ(resumed.code, 0) << resumed.err;
        EXPECT_EQ(p.last_system(), made_with);
    }
}

TEST(UserModelEndToEnd, AnUnreadableFileLeavesTheRunWithoutUserModel) {
    Project p;
    fs::create_directories(p.user_model_file().parent_path());
    std::ofstream(p.user_model_file()) << "{}";
    auto run = p.run("hello there");
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_THAT(run.err, HasSubstr("user-model local backend init failed; skipping context block"));
    std::ifstream in(p.user_model_file());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{}") << "the file is not rewritten";
}

TEST(UserModelEndToEnd, AnUnknownBackendNameFallsBackToTheLocalFile) {
    Project p;
    auto run = p.run("hello there", {{"QUORVEL_USER_MODEL_BACKEND", "Local"}});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_THAT(run.err, HasSubstr("user-model backend init failed; falling back to local"));
    EXPECT_TRUE(fs::exists(p.user_model_file()));
}

} // namespace
} // namespace qorva_cli
