/*
 * Checks how VideoAnalyzeTool resolves a video source, what it refuses, and how it words the
 * backend's answer. Each fixture has its own temporary home, environment, website policy and
 * scripted backend, so the real user configuration plays no part. Accepted sources end up as
 * recorded requests, which the tests inspect for path, MIME type, prompt and model. Refusals must
 * leave that record empty. Tests that script an answer have to set it before they call execute().
 */
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <qorva_base/env.hpp>
#include <qorva_egress/website_policy.hpp>
#include <qorva_runtime/cancel.hpp>
#include <qorva_testkit/clock.hpp>
#include <qorva_testkit/temp.hpp>
#include <qorva_tools/media/video_analyze_tool.hpp>

namespace qorva_tools {
namespace {
namespace video_analyze_tool_test {

namespace fs = std::filesystem;
using nlohmann::json;

// Records the requests and returns the scripted answer. The record is mutable because analyze() is
// const in the interface.
class ScriptedVideoBackend final : public VideoAnalyzeBackend {
public:
    // Tests assign this directly, without the mutex, so it must not be changed while a call is
    // running.
    std::expected<VideoAnalysis, VideoAnalyzeError> answer =
        VideoAnalysis{.analysis = "a cat jumps", .model_used = std::nullopt, .bytes_sent = 10};

    std::expected<VideoAnalysis, VideoAnalyzeError>
    analyze(VideoAnalyzeRequest request, const qorva_runtime::CancelToken&) const override {
        const std::lock_guard lock(m_mutex);
        m_requests.push_back(std::move(request));
        return answer;
    }
    // Returns a copy. Calling back() on it gives a reference into a temporary, so the tests copy
    // the element at once.
    std::vector<VideoAnalyzeRequest> requests() const {
        const std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    mutable std::mutex m_mutex;
    mutable std::vector<VideoAnalyzeRequest> m_requests;
};

// The order of the members matters: env needs the directory's path, the policy cache needs clock
// and env, and the tool needs backend and env. The tool is also destroyed before the environment
// it points to.
struct Fixture {
    qorva_testkit::TempDir dir;
    // Both locations lie inside the temporary directory, so "~" expands to its home folder and the
    // settings come from its data folder.
    qorva_base::MapEnvironment env{{"QUORVEL_HOME", (dir.path() / "data").string()},
                                   {"HOME", (dir.path() / "home").string()}};
    qorva_testkit::FakeClock clock;
    std::shared_ptr<ScriptedVideoBackend> backend = std::make_shared<ScriptedVideoBackend>();
    VideoAnalyzeTool tool{backend,
                          WebUrlChecks{std::make_shared<qorva_egress::WebsitePolicyCache>(clock, env)},
                          &env};

    // The tool already exists when this body writes the config. The blocked.test case therefore
    // relies on the policy being loaded at a check and not at construction.
    Fixture() {
        fs::create_directories(dir.path() / "home" / "clips");
        dir.write("data/config.yaml", "security:\n  website_blocklist:\n    domains: [blocked.test]\n");
    }
    // Creates the parent folders and an empty file, then grows it to the wanted size. The added
    // bytes read as zeros, so there is no real video data, and large files need not be written out
    // byte by byte.
    fs::path file(const std::string& relative, std::uintmax_t size = 16) {
        const auto path = dir.path() / relative;
        fs::create_directories(path.parent_path());
        dir.write(relative, "");
        fs::resize_file(path, size);
        return path;
    }
};

// Expected output of a failed call, with separate texts for the error and the analysis.
ToolOutput refusal(const std::string& error, const std::string& analysis) {
    return ToolOutput::error(json{{"analysis", analysis}, {"error", error}, {"success", false}}.dump());
}
// For refusals that repeat the same text in both members.
ToolOutput refusal(const std::string& both) { return refusal(both, both); }

TEST(VideoAnalyzeTool, DefinitionAsTheModelSeesIt) {
    Fixture f;
    EXPECT_EQ(f.tool.name(), "video_analyze");
    EXPECT_EQ(f.tool.input_schema(), json::parse(R"({
        "properties": {
            "question": {"description": "Your specific question about the video. The agent will describe what happens in the video and answer your question.", "type": "string"},
            "video_url": {"description": "Video URL (http/https) or local file path to analyze.", "type": "string"}
        },
        "required": ["video_url", "question"],
        "type": "object"
    })"));
    EXPECT_EQ(f.tool.max_result_size(), 100000u);
    // The URL is shown untrimmed, which is why two spaces follow the colon.
    EXPECT_EQ(f.tool.tool_call_summary({{"video_url", " a.mp4"}}), "video_analyze:  a.mp4");
    EXPECT_EQ(f.tool.tool_call_summary({{"video_url", 3}}), "video_analyze: <missing>");
}

TEST(VideoAnalyzeTool, SourcesAndTheirMimeTypes) {
    Fixture f;
    const auto home = f.dir.path() / "home";
    struct Case {
        std::string video_url;
        fs::path path;
        std::string mime;
    };
    const auto mp4 = f.file("v/clip.mp4");
    // Extensions match in any case, as .MOV and .MPG show. Clips ending in mkv and avi are sent as
    // video/mp4.
    const std::vector<Case> cases = {
        {mp4.string(), mp4, "video/mp4"},
        {"file://" + mp4.string(), mp4, "video/mp4"},
        {"~/clips/a.MOV", home / "clips/a.MOV", "video/mov"},
        {f.file("v/clip.mkv").string(), f.dir.path() / "v/clip.mkv", "video/mp4"},
        {f.file("v/clip.avi").string(), f.dir.path() / "v/clip.avi", "video/mp4"},
        {f.file("v/clip.MPG").string(), f.dir.path() / "v/clip.MPG", "video/mpeg"},
        {f.file("v/clip.webm").string(), f.dir.path() / "v/clip.webm", "video/webm"},
    };
    // The "~" row only names its file, so the file is created here, before the loop runs.
    f.file("home/clips/a.MOV");
    for (const auto& c : cases) {
        // The fixture is shared by the rows, so the count must grow by one per call to show that
        // this row reached the backend.
        const auto before = f.backend->requests().size();
        EXPECT_FALSE(f.tool.execute({{"video_url", c.video_url}, {"question", "who?"}}).is_error) << c.video_url;
        ASSERT_EQ(f.backend->requests().size(), before + 1) << c.video_url;
        const auto request = f.backend->requests().back();
        EXPECT_EQ(request.source, VideoSource::from_path(c.path)) << c.video_url;
        EXPECT_EQ(request.mime_type, c.mime) << c.video_url;
    }
    // The question is placed after the fixed instruction, separated by a blank line.
    EXPECT_EQ(f.backend->requests()[0].prompt,
              "Fully describe and explain everything happening in this video, including visual "
              "content, motion, audio cues, text overlays, and scene transitions. Then answer the "
              "following question:\n\nwho?");

    // The question is left out although the schema requires it. The call still succeeds, and the
    // prompt ends right after the blank line.
    EXPECT_FALSE(f.tool.execute({{"video_url", "https://videos.test/a.webm"}}).is_error);
    const auto remote = f.backend->requests().back();
    EXPECT_EQ(remote.source, VideoSource::from_url("https://videos.test/a.webm"));
    // The .webm ending of a URL does not change the type. In this test, extensions decide it for
    // local files, while the remote source is sent as video/mp4.
    EXPECT_EQ(remote.mime_type, "video/mp4");
    EXPECT_TRUE(remote.prompt.ends_with("question:\n\n"));
}

TEST(VideoAnalyzeTool, RefusalsBeforeTheBackend) {
    Fixture f;
    const auto txt = f.file("v/notes.txt");
    const auto readme = f.file("v/README");
    const auto dir = f.dir.path() / "v";
    const std::string invalid = "Invalid video source. Provide an HTTP/HTTPS URL or a valid local file path, got: ";
    struct Case {
        json input;
        ToolOutput expected;
    };
    const std::vector<Case> cases = {
        {json::object(), refusal("video_url is required", "Missing required parameter: video_url.")},
        {{{"video_url", ""}}, refusal("video_url is required", "Missing required parameter: video_url.")},
        {{{"video_url", "   "}}, refusal(invalid + "'   '")},
        {{{"video_url", "FILE://" + txt.string()}}, refusal(invalid + "'FILE://" + txt.string() + "'")},
        {{{"video_url", "~"}}, refusal(invalid + "'~'")},
        {{{"video_url", dir.string()}}, refusal(invalid + "'" + dir.string() + "'")},
        {{{"video_url", txt.string()}},
         refusal("Unsupported video format: 'txt'. Supported: avi, mkv, mov, mp4, mpeg, mpg, webm")},
        {{{"video_url", readme.string()}},
         refusal("Unsupported video format: ''. Supported: avi, mkv, mov, mp4, mpeg, mpg, webm")},
        {{{"video_url", "HTTPS://videos.test/a.mp4"}}, refusal(invalid + "'HTTPS://videos.test/a.mp4'")},
        {{{"video_url", "http://127.0.0.1:9/a.mp4"}},
         refusal("Blocked unsafe / private-network URL: http://127.0.0.1:9/a.mp4")},
        {{{"video_url", "https://blocked.test/a.mp4"}},
         refusal("Blocked by website policy: 'blocked.test' matched rule 'blocked.test' from config")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(f.tool.execute(c.input), c.expected) << c.input.dump();
    }
    // The rows share one backend, so this single check covers them together.
    EXPECT_TRUE(f.backend->requests().empty());
}

TEST(VideoAnalyzeTool, SizeCapOnLocalFiles) {
    Fixture f;
    // A file exactly at the cap of 50 x 1048576 = 52428800 bytes is accepted, and one byte more is
    // refused.
    const auto exact = f.file("v/exact.mp4", max_video_bytes);
    const auto over = f.file("v/over.mp4", max_video_bytes + 1);
    EXPECT_FALSE(f.tool.execute({{"video_url", exact.string()}}).is_error);
    EXPECT_EQ(f.tool.execute({{"video_url", over.string()}}),
              refusal("Video too large for API: 52428801 bytes (limit 52428800 bytes).",
                      "Compress or trim the video and retry."));
    // The one request belongs to the file at the cap. The larger one was stopped before the
    // backend.
    EXPECT_EQ(f.backend->requests().size(), 1u);
}

TEST(VideoAnalyzeTool, AnswersWarningsAndModelOverride) {
    struct Case {
        // Becomes the bytes_sent of the scripted answer. The warning depends on this number, not
        // on the 16-byte file on disk.
        std::uint64_t bytes;
        std::optional<std::string> model;
        std::string expected;
    };
    // Exactly 20 x 1048576 = 20971520 bytes gives no warning. One byte more does, and still rounds
    // to 20.0 MB. model_used is left out when the backend names no model.
    const std::vector<Case> cases = {
        {20971520, std::nullopt, R"({"analysis":"seen","success":true})"},
        {20971521, std::nullopt,
         R"({"analysis":"seen","success":true,"warning":"Video is 20.0 MB — may be slow or rejected by the upstream model."})"},
        {30u * 1048576u, "m1",
         R"({"analysis":"seen","model_used":"m1","success":true,"warning":"Video is 30.0 MB — may be slow or rejected by the upstream model."})"},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.backend->answer = VideoAnalysis{.analysis = "seen", .model_used = c.model, .bytes_sent = c.bytes};
        EXPECT_EQ(f.tool.execute({{"video_url", f.file("v/a.mp4").string()}}), ToolOutput::success(c.expected));
    }

    Fixture f;
    const auto clip = f.file("v/a.mp4").string();
    // A blank video variable counts as unset, so the vision variable is used instead. Its value is
    // passed on with the spaces it has.
    f.env.set("AUXILIARY_VIDEO_MODEL", "   ");
    f.env.set("AUXILIARY_VISION_MODEL", " vision-7 ");
    EXPECT_FALSE(f.tool.execute({{"video_url", clip}}).is_error);
    EXPECT_EQ(f.backend->requests().back().model, " vision-7 ");
    // The video variable takes precedence once it has a value. The same tool sees the change, so
    // the environment is read per call and not once at construction.
    f.env.set("AUXILIARY_VIDEO_MODEL", "video-2");
    EXPECT_FALSE(f.tool.execute({{"video_url", clip}}).is_error);
    EXPECT_EQ(f.backend->requests().back().model, "video-2");
    // With neither variable set, the request carries no model.
    Fixture unset;
    EXPECT_FALSE(unset.tool.execute({{"video_url", unset.file("v/a.mp4").string()}}).is_error);
    EXPECT_EQ(unset.backend->requests().back().model, std::nullopt);
}

TEST(VideoAnalyzeTool, BackendFailures) {
    using Kind = VideoAnalyzeError::Kind;
    struct Case {
        Kind kind;
        std::string display;
        std::string analysis;
    };
    // NotConfigured returns the backend's message as the analysis unchanged, while the other kinds
    // put advice in front of it.
    const std::vector<Case> cases = {
        {Kind::NotConfigured, "video analysis backend is not configured: x", "x"},
        {Kind::UnsupportedModel, "model does not support video input: x",
         "The model does not support video analysis or the request was rejected. Ensure you're "
         "using a video-capable model (e.g. google/gemini-2.5-flash). Error: x"},
        {Kind::PayloadTooLarge, "video payload too large: x",
         "The video is too large for the API. Try compressing or trimming the video (max ~50 MB). Error: x"},
        {Kind::InsufficientCredits, "insufficient credits or payment required: x",
         "Insufficient credits or payment required. Please top up your API provider account and "
         "try again. Error: x"},
        {Kind::Failed, "video analysis failed: x",
         "There was a problem with the request and the video could not be analyzed. Error: x"},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.backend->answer = std::unexpected(VideoAnalyzeError{c.kind, "x"});
        // The error member is the failure's own text behind "Error analyzing video: ", and the
        // advice goes into the analysis member.
        EXPECT_EQ(f.tool.execute({{"video_url", f.file("v/a.mp4").string()}}),
                  refusal("Error analyzing video: " + c.display, c.analysis));
    }
}

} // namespace video_analyze_tool_test
} // namespace
} // namespace qorva_tools
