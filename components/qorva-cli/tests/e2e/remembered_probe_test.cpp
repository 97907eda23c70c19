// A start with a vision key asks `ffmpeg -version` only when the ffmpeg on the search path is
// not the one it asked before: the real program in one-shot mode, a fake ffmpeg that writes a
// line to a file each time it runs, and a scripted Anthropic server on 127.0.0.1 whose first
// request shows whether `video_analyze` was offered.

#include "cli_process.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>
#include <string>
#include <vector>

namespace qorva_cli {
namespace {
namespace remembered_probe_test {

namespace fs = std::filesystem;
using testing::text_answer;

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

TEST(RememberedProbe, AStartWithTheSameFfmpegStartsNoChildAndAChangedOneIsAskedOnce) {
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
        {"first start asks", Change::Replace, banner, 1, true},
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
        const auto run = testing::run_cli({"--provider", "anthropic", "--api-key", "test", "--base-url",
                                           server.url(), "--no-color", "hello"},
                                          {.env = {{"ANTHROPIC_API_KEY", "sk-ant-test"}, {"PATH", bin.string()}},
                                           .cwd = home.root()});
        EXPECT_EQ(run.code, 0) << run.err;
        ASSERT_EQ(server.requests().size(), 1U) << run.err;
        std::vector<std::string> names;
        for (const auto& tool : server.requests()[0].json_body().at("tools"))
            names.push_back(tool.at("name").get<std::string>());
        EXPECT_EQ(line_count(calls) - before, step.runs);
        EXPECT_EQ(std::ranges::count(names, "video_analyze"), step.offered ? 1 : 0);
        // The vision tool does not depend on ffmpeg.
        EXPECT_EQ(std::ranges::count(names, "vision_analyze"), 1);
    }
}

} // namespace remembered_probe_test
} // namespace
} // namespace qorva_cli
