// The image tools end to end: the real program in one-shot mode against a scripted Anthropic
// server on 127.0.0.1 inspects a small image, and the next request carries the report.

#include "cli_process.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/process.hpp>
#include <qorva_testkit/temp.hpp>
#include <string>
#include <vector>

namespace qorva_cli {
namespace {
namespace image_tools_test {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::text_answer;
using testing::tool_answer;

TEST(ImageTools, ImageInspectReportsAPngToTheNextRequest) {
    qorva_testkit::TempHome home;
    const auto images = home.root() / "images";
    fs::create_directories(images);
    const auto made = qorva_testkit::run_capture(
        {"python3",
         std::string(QORVA_FIXTURES_DIR) + "/../../../qorva-tools/tests/fixtures/make_images.py",
         images.string()});
    ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->stderr_text : made.error());
    const auto png = (images / "rgba.png").string();

    qorva_testkit::LoopbackServer server;
    server.enqueue(tool_answer("toolu_img", "image_inspect", {{"file_path", png}}));
    server.enqueue(text_answer("done."));
    const auto run = testing::run_cli({"--provider", "anthropic", "--api-key", "test",
                                       "--base-url", server.url(), "--no-color", "--auto-approve",
                                       "inspect the image"},
                                      {.cwd = home.root()});
    EXPECT_EQ(run.code, 0) << run.err;
    ASSERT_EQ(server.requests().size(), 2U) << run.err;

    std::vector<std::string> names;
    const json first = server.requests()[0].json_body();
    for (const auto& tool : first.at("tools")) names.push_back(tool.at("name").get<std::string>());
    EXPECT_THAT(names, ::testing::Contains("image_inspect"));

    const auto result = testing::tool_result(server.requests()[1], "toolu_img");
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->is_error);
    EXPECT_EQ(result->text, "Image: " + png +
                                "\nDimensions: 3 x 2 px\nFormat: Png\nColor type: Rgba8\nEXIF: none\n");
}

/// The names of the tools the first request offered.
std::vector<std::string> offered(const qorva_testkit::LoopbackServer& server) {
    std::vector<std::string> names;
    const json first = server.requests().at(0).json_body();
    for (const auto& tool : first.at("tools")) names.push_back(tool.at("name").get<std::string>());
    return names;
}

TEST(ImageTools, VisionAnalyzeIsOfferedOnlyWithAVisionKeyAndRefusesALoopbackUrl) {
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer images;
    {
        qorva_testkit::LoopbackServer server;
        server.enqueue(text_answer("done."));
        const auto run = testing::run_cli({"--provider", "anthropic", "--api-key", "test",
                                           "--base-url", server.url(), "--no-color", "hello"},
                                          {.cwd = home.root()});
        EXPECT_EQ(run.code, 0) << run.err;
        ASSERT_EQ(server.requests().size(), 1U);
        EXPECT_THAT(offered(server), ::testing::Not(::testing::Contains("vision_analyze")));
    }
    qorva_testkit::LoopbackServer server;
    const auto url = images.url() + "/cat.png";
    server.enqueue(tool_answer("toolu_vis", "vision_analyze",
                               {{"image_url", url}, {"question", "what is it?"}}));
    server.enqueue(text_answer("done."));
    const auto run = testing::run_cli({"--provider", "anthropic", "--api-key", "test",
                                       "--base-url", server.url(), "--no-color", "--auto-approve",
                                       "look at the image"},
                                      {.env = {{"GEMINI_API_KEY", "g-test"}}, .cwd = home.root()});
    EXPECT_EQ(run.code, 0) << run.err;
    ASSERT_EQ(server.requests().size(), 2U) << run.err;
    EXPECT_THAT(offered(server), ::testing::Contains("vision_analyze"));
    const auto result = testing::tool_result(server.requests()[1], "toolu_vis");
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->is_error);
    EXPECT_EQ(result->text,
              json({{"error", "URL blocked by SSRF safety policy: " + url}, {"success", false}}).dump());
    EXPECT_TRUE(images.requests().empty());
}

TEST(ImageTools, ImageAndVideoToolsAreOfferedOnlyWithTheirKeysAndFfmpeg) {
    qorva_testkit::TempHome home;
    struct Case {
        std::vector<std::pair<std::string, std::string>> env;
        bool image;
        bool video;
    };
    const std::vector<Case> cases = {
        {{}, false, false},
        {{{"FAL_API_KEY", "f-test"}}, true, false},
        {{{"GEMINI_API_KEY", "g-test"}}, true, true},
        // Without ffmpeg on the search path the video tool stays hidden.
        {{{"GEMINI_API_KEY", "g-test"}, {"PATH", (home.root() / "no-programs").string()}}, true, false},
    };
    for (const auto& c : cases) {
        qorva_testkit::LoopbackServer server;
        server.enqueue(text_answer("done."));
        const auto run = testing::run_cli({"--provider", "anthropic", "--api-key", "test",
                                           "--base-url", server.url(), "--no-color", "hello"},
                                          {.env = c.env, .cwd = home.root()});
        EXPECT_EQ(run.code, 0) << run.err;
        ASSERT_EQ(server.requests().size(), 1U) << run.err;
        const auto names = offered(server);
        EXPECT_EQ(std::ranges::count(names, "image_generate"), c.image ? 1 : 0) << c.env.size();
        EXPECT_EQ(std::ranges::count(names, "video_analyze"), c.video ? 1 : 0) << c.env.size();
    }
}

TEST(ImageTools, VideoAnalyzeRefusesAClipOutsideThePermittedFolders) {
    qorva_testkit::TempHome home;
    // /var/tmp is none of the permitted folders (/tmp, ~/Downloads, ~/.quorvel/videos).
    const auto clips = fs::path("/var/tmp") / ("quorvel-video-clips-" + std::to_string(::getpid()));
    fs::create_directories(clips);
    const auto clip = clips / "clip.mp4";
    const auto made = qorva_testkit::run_capture({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi",
                                                  "-i", "testsrc=duration=1:size=64x48:rate=30", clip.string()});
    ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->stderr_text : made.error());

    qorva_testkit::LoopbackServer server;
    server.enqueue(tool_answer("toolu_vid", "video_analyze",
                               {{"video_url", clip.string()}, {"question", "what moves?"}}));
    server.enqueue(text_answer("done."));
    const auto run = testing::run_cli({"--provider", "anthropic", "--api-key", "test",
                                       "--base-url", server.url(), "--no-color", "--auto-approve",
                                       "watch the clip"},
                                      {.env = {{"GEMINI_API_KEY", "g-test"}}, .cwd = home.root()});
    fs::remove_all(clips);
    EXPECT_EQ(run.code, 0) << run.err;
    ASSERT_EQ(server.requests().size(), 2U) << run.err;
    const auto result = testing::tool_result(server.requests()[1], "toolu_vid");
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->is_error);
    const auto message = "video path is outside permitted prefixes (/tmp/, ~/Downloads/, "
                         "~/.quorvel/videos/): " +
                         clip.string();
    EXPECT_EQ(result->text,
              json({{"analysis", "There was a problem with the request and the video could not be "
                                 "analyzed. Error: " +
                                     message},
                    {"error", "Error analyzing video: video analysis failed: " + message},
                    {"success", false}})
                  .dump());
}

// A start with a vision key asks `ffmpeg -version` only when the ffmpeg on the search path is
// not the one it asked before: a fake ffmpeg writes a line to a file each time it runs, and the
// first request shows whether `video_analyze` was offered.

/// How a step leaves the fake ffmpeg.
enum class Change { Keep, Replace, Rewrite, Remove };

struct Step {
    const char* what;
    Change change;
    /// The fake's answer after the line it records (for Replace and Rewrite).
    std::string body;
    /// How often this start ran the fake.
    std::size_t runs;
    bool offered;
    /// Whether the start has a vision key (without one the tool is never offered).
    bool vision_key = true;
};

/// How many lines the fake has recorded (none before its first run).
std::size_t line_count(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

/// Writes the fake in place (same inode when it exists).
void write_script(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

TEST(ImageTools, AStartWithTheSameFfmpegStartsNoChildAndAChangedOneIsAskedOnce) {
    qorva_testkit::TempHome home;
    const auto bin = home.root() / "bin";
    fs::create_directories(bin);
    const auto ffmpeg = bin / "ffmpeg";
    const auto calls = home.root() / "ffmpeg-calls";
    const auto script = [&](const std::string& body) {
        return "#!/bin/sh\necho run >> '" + calls.string() + "'\n" + body + "\n";
    };
    const std::string banner = "echo 'ffmpeg version 9.9-test Copyright (c) the testers'";

    const std::vector<Step> steps = {
        {"without a vision key nothing is asked", Change::Replace, banner, 0, false, false},
        {"first start with a key asks", Change::Keep, "", 1, true},
        {"same file: nothing runs", Change::Keep, "", 0, true},
        {"replaced by one that fails", Change::Replace, banner + "\nexit 1", 1, false},
        {"the failure is remembered too", Change::Keep, "", 0, false},
        {"changed in place to another program", Change::Rewrite, "echo 'avconv version 1'", 1, false},
        {"same again", Change::Keep, "", 0, false},
        {"removed: not offered, nothing to ask", Change::Remove, "", 0, false},
        {"back again: asked once", Change::Replace, banner, 1, true},
        {"and remembered", Change::Keep, "", 0, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        switch (step.change) {
        case Change::Keep: break;
        case Change::Replace: {
            // A new file renamed over the old one: another inode, as a package upgrade leaves it.
            const auto fresh = bin / "ffmpeg.new";
            write_script(fresh, script(step.body));
            fs::permissions(fresh, fs::perms::owner_all);
            fs::rename(fresh, ffmpeg);
            break;
        }
        case Change::Rewrite: write_script(ffmpeg, script(step.body)); break;
        case Change::Remove: fs::remove(ffmpeg); break;
        }
        const auto before = line_count(calls);
        qorva_testkit::LoopbackServer server;
        server.enqueue(text_answer("done."));
        std::vector<std::pair<std::string, std::string>> env{{"PATH", bin.string()}};
        if (step.vision_key) env.emplace_back("ANTHROPIC_API_KEY", "sk-ant-test");
        const auto run = testing::run_cli({"--provider", "anthropic", "--api-key", "test", "--base-url",
                                           server.url(), "--no-color", "hello"},
                                          {.env = env, .cwd = home.root()});
        EXPECT_EQ(run.code, 0) << run.err;
        ASSERT_EQ(server.requests().size(), 1U) << run.err;
        const auto names = offered(server);
        EXPECT_EQ(line_count(calls) - before, step.runs);
        EXPECT_EQ(std::ranges::count(names, "video_analyze"), step.offered ? 1 : 0);
        // The vision tool does not depend on ffmpeg.
        EXPECT_EQ(std::ranges::count(names, "vision_analyze"), step.vision_key ? 1 : 0);
    }
}

} // namespace image_tools_test
} // namespace
} // namespace qorva_cli
