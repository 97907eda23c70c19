/*
 * Drives the ffmpeg-backed video analysis end to end: ffmpeg generates short clips, the backend
 * extracts frames from them, and a scripted vision backend answers in place of an image model so
 * that prompts, byte counts and errors can be compared exactly. A successful run sends one image
 * request per frame and then one summary request that carries the first frame again. Other tests
 * cover path resolution, text lists named like clips, time limits, and the factory that decides
 * whether the tool is offered at all. A real ffmpeg has to be installed, and the factory test
 * looks for it in /usr/bin or /bin.
 */
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <qorva_agent/backends/video.hpp>
#include <qorva_base/env.hpp>
#include <qorva_base/log.hpp>
#include <qorva_runtime/cancel.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/process.hpp>
#include <qorva_testkit/temp.hpp>
#include <qorva_tools/media/video_analyze_tool.hpp>
#include <qorva_tools/framework/tool_sets.hpp>
#include <unistd.h>

namespace qorva_agent::backends {
namespace {

namespace fs = std::filesystem;
namespace tk = qorva_testkit;
using qorva_runtime::CancelToken;
using qorva_tools::VideoAnalyzeError;
using qorva_tools::VideoAnalyzeRequest;
using qorva_tools::VideoSource;
using Kind = qorva_tools::VideoAnalyzeError::Kind;

/// Describes every image by its call number; fails from call `fail_at` on with `failure`;
/// `block` makes it wait for cancellation instead.
class ScriptedVision final : public qorva_tools::VisionBackend {
public:
    // Number of calls that succeed before the failures begin: 0 fails the very first call, 2 would
    // let two through and fail the third. Unset means that no call fails.
    std::optional<std::size_t> fail_at;
    std::string failure;
    // Takes precedence over `fail_at`, because it is tested first.
    bool block = false;

    std::expected<std::string, std::string> analyze_image(std::string_view mime, std::string_view image,
                                                          std::string_view prompt,
                                                          const CancelToken& cancel) const override {
        // The wait happens before the lock is taken, so `calls()` stays usable while a call hangs.
        // A blocked call is not recorded, and it returns only once the token passed to it is
        // cancelled.
        if (block) {
            cancel.wait();
            return std::unexpected(std::string("cancelled"));
        }
        const std::lock_guard lock(m_mutex);
        // Recorded before the failure check, so a failing call counts too. Of the image only its
        // size is kept, which is enough to check the byte totals.
        m_calls.push_back({std::string(mime), image.size(), std::string(prompt)});
        if (fail_at && m_calls.size() > *fail_at) return std::unexpected(failure);
        // The count already includes this call, so the first answer is "seen 1", while the frame
        // indexes in the prompts start at 0.
        return "seen " + std::to_string(m_calls.size());
    }
    struct Call {
        std::string mime;
        std::size_t bytes;
        std::string prompt;
    };
    // Returns a copy made under the lock, so a test can index the result without holding the
    // mutex.
    std::vector<Call> calls() const {
        const std::lock_guard lock(m_mutex);
        return m_calls;
    }

private:
    // Both members are mutable because `analyze_image` is const in the interface but still has to
    // record its calls.
    mutable std::mutex m_mutex;
    mutable std::vector<Call> m_calls;
};

/// A fresh folder, by default under /tmp (one of the permitted places).
struct Clips {
    fs::path dir;
    explicit Clips(const fs::path& pattern = "/tmp/quorvel-video-test-XXXXXX") {
        // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable string; the
        // pattern must end in those six characters.
        std::string templ = pattern.string();
        dir = ::mkdtemp(templ.data());
    }
    ~Clips() {
        // The overload taking an error code is used so that a failed removal cannot throw out of
        // the destructor.
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    /// A test pattern clip made by ffmpeg.
    fs::path make(const std::string& name, int seconds) {
        const auto path = dir / name;
        // The picture comes from ffmpeg's own testsrc generator, so no sample file is needed. The
        // extension of `name` selects the container, and `seconds` sets the length: 1 second at 30
        // frames per second gives 30 source frames.
        const auto made = tk::run_capture({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                           "testsrc=duration=" + std::to_string(seconds) + ":size=64x48:rate=30",
                                           path.string()});
        // EXPECT rather than ASSERT, since ASSERT can't be used in a function that returns a
        // value. The path is returned even after a failure, and the test then goes on with it.
        EXPECT_TRUE(made && made->exit_code == 0) << (made ? made->stderr_text : made.error());
        return path;
    }
};

// The MIME type is video/mp4 whatever the file's extension, and "m-1" should come back unchanged
// as `model_used`.
VideoAnalyzeRequest local(fs::path path, std::string prompt = "What happens?") {
    return {.prompt = std::move(prompt), .source = VideoSource::from_path(std::move(path)),
            .mime_type = "video/mp4", .model = "m-1"};
}

TEST(VideoBackend, OneSecondGivesOneFrameAndTheSummary) {
    Clips clips;
    const auto clip = clips.make("one.mp4", 1);
    auto vision = std::make_shared<ScriptedVision>();
    const FfmpegVideoBackend backend(vision);
    const auto result = backend.analyze(local(clip), CancelToken());
    ASSERT_TRUE(result) << result.error().message;
    const auto calls = vision->calls();
    // One call for the single frame and one for the summary. ASSERT stops here on a mismatch, as
    // the lines below index both entries.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].mime, "image/jpeg");
    EXPECT_EQ(calls[0].prompt,
              "Describe what's visible in this video frame at frame index 0. Focus on subjects, "
              "actions, setting, on-screen text, and notable visual cues.");
    // The summary prompt carries the user's question first and then the frame descriptions, so
    // "seen 1" shows that the answer to the first call was passed on.
    EXPECT_EQ(calls[1].prompt,
              "You are summarising a short video. Below are descriptions of 1 frames extracted at "
              "evenly-spaced timestamps. Synthesise them into a single coherent video summary "
              "covering: overall scene, what happens (motion / progression), subjects, setting, and "
              "any text that appears. After the summary, answer this specific user question:\n\n"
              "What happens?\n\n--- FRAMES ---\nFrame 0: seen 1");
    EXPECT_EQ(calls[1].bytes, calls[0].bytes) << "the first frame again as the anchor";
    // The analysis is the answer to the summary call, "seen 2". `bytes_sent` counts the frame
    // once, although it goes out twice.
    EXPECT_EQ(*result, (qorva_tools::VideoAnalysis{.analysis = "seen 2", .model_used = "m-1",
                                                   .bytes_sent = calls[0].bytes}));
}

TEST(VideoBackend, EveryAcceptedContainerIsRead) {
    Clips clips;
    // `local` labels each of these as video/mp4, so the files have to be readable by their content
    // and not by the declared type.
    for (const auto* name : {"a.avi", "a.webm", "a.mpg", "a.mov"}) {
        auto vision = std::make_shared<ScriptedVision>();
        const auto result = FfmpegVideoBackend(vision).analyze(local(clips.make(name, 1)), CancelToken());
        EXPECT_TRUE(result) << name << ": " << (result ? "" : result.error().message);
    }
}

TEST(VideoBackend, ALongClipIsCutToEightFrames) {
    Clips clips;
    // At the rate seen above, one frame for one second, ten seconds would give more than eight
    // frames, so the default cap has to apply.
    const auto clip = clips.make("long.mkv", 10);
    auto vision = std::make_shared<ScriptedVision>();
    const FfmpegVideoBackend backend(vision);
    const auto result = backend.analyze(local(clip, "q"), CancelToken());
    ASSERT_TRUE(result) << result.error().message;
    const auto calls = vision->calls();
    // Eight frames plus the summary.
    ASSERT_EQ(calls.size(), 9u);
    // The full stop after the 7 is part of the search, so an index such as 70 would not match.
    EXPECT_TRUE(calls[7].prompt.find("frame index 7.") != std::string::npos);
    EXPECT_TRUE(calls[8].prompt.find("descriptions of 8 frames") != std::string::npos);
    // Frame indexes start at 0 and the scripted answers at 1, hence "Frame 7: seen 8". The last
    // frame must end the prompt with nothing after it.
    EXPECT_TRUE(calls[8].prompt.ends_with("Frame 6: seen 7\n\nFrame 7: seen 8"));
    std::uint64_t total = 0;
    // Sums only calls 0 to 7; call 8 repeats the first frame for the summary and is left out of
    // the expected total.
    for (std::size_t i = 0; i < 8; ++i) total += calls[i].bytes;
    EXPECT_EQ(result->bytes_sent, total);
}

TEST(VideoBackend, VisionFailuresAreSortedAndEndTheRun) {
    Clips clips;
    const auto clip = clips.make("one.mp4", 1);
    struct Case {
        std::string failure;
        Kind kind;
    };
    // The failure text alone decides the kind, and the text itself is handed on unchanged. Text
    // that matches none of the special kinds, such as the timeout, becomes `Failed`.
    const std::vector<Case> cases = {
        {"openai vision returned HTTP 402: pay", Kind::InsufficientCredits},
        {"Payload rejected", Kind::PayloadTooLarge},
        {"this model does not support images", Kind::UnsupportedModel},
        {"gemini vision request failed: timed out", Kind::Failed},
    };
    for (const auto& c : cases) {
        auto vision = std::make_shared<ScriptedVision>();
        // Makes the very first frame fail.
        vision->fail_at = 0;
        vision->failure = c.failure;
        const FfmpegVideoBackend backend(vision);
        EXPECT_EQ(backend.analyze(local(clip), CancelToken()),
                  std::unexpected(VideoAnalyzeError{c.kind, c.failure}));
        // One call only: after the frame has failed, no summary is requested.
        EXPECT_EQ(vision->calls().size(), 1u);
    }
    // The classifier also works on bare text without a service name in front, here called
    // directly.
    EXPECT_EQ(classify_video_backend_error("HTTP 413"), (VideoAnalyzeError{Kind::PayloadTooLarge, "HTTP 413"}));
    EXPECT_EQ(classify_video_backend_error("Insufficient funds"), (VideoAnalyzeError{Kind::InsufficientCredits, "Insufficient funds"}));
    EXPECT_EQ(classify_video_backend_error("unsupported model x"), (VideoAnalyzeError{Kind::UnsupportedModel, "unsupported model x"}));
}

TEST(VideoBackend, PathsOutsideThePermittedFoldersAreRefused) {
    Clips clips;
    // The home folder must lie outside /tmp, where temporary folders are made.
    Clips home_dir("/var/tmp/quorvel-video-home-XXXXXX");
    const auto home = home_dir.dir;
    // HOME comes from this map, so "~" means the temporary home and the real one plays no part.
    const qorva_base::MapEnvironment env{{"HOME", home.string()}};
    fs::create_directories(home / "Downloads");
    // Shares its first letters with Downloads, so comparing plain strings without a folder
    // boundary would wrongly accept it.
    fs::create_directories(home / "Downloads2");
    // One byte of content is enough, as `resolve_video_path` is only asked about the path. Each
    // stream closes at the end of its statement.
    for (const auto* name : {"Downloads/a.mp4", "Downloads2/a.mp4", "outside.mp4"}) std::ofstream(home / name) << "x";
    // The link lies in a permitted folder while its target does not, so the check has to be made
    // on the resolved path.
    fs::create_symlink(home / "outside.mp4", clips.dir / "link.mp4");
    const auto inside = clips.dir / "in.mp4";
    { std::ofstream(inside) << "x"; }

    // Compared with the canonical form because that is what is returned, and /tmp may itself be a
    // link on some systems.
    EXPECT_EQ(resolve_video_path(inside, env), fs::canonical(inside));
    EXPECT_EQ(resolve_video_path(home / "Downloads/a.mp4", env), fs::canonical(home / "Downloads/a.mp4"));
    struct Case {
        fs::path path;
        std::string message;
    };
    const std::string outside = "video path is outside permitted prefixes (/tmp/, ~/Downloads/, ~/.quorvel/videos/): ";
    // The first three are refused by their spelling alone; protocols match in either case and are
    // reported in lower case, while the path keeps the spelling it came with. The next two exist
    // and resolve to a place outside.
    const std::vector<Case> cases = {
        {"-i.mp4", "video path starts with '-' (rejected; would be parsed as an ffmpeg flag): -i.mp4"},
        {"Concat:a.mp4|b.mp4", "video path uses forbidden protocol prefix 'concat:': Concat:a.mp4|b.mp4"},
        {"HTTPS://x.test/a.mp4", "video path uses forbidden protocol prefix 'https:': HTTPS://x.test/a.mp4"},
        {clips.dir / "link.mp4", outside + fs::canonical(home / "outside.mp4").string()},
        {home / "Downloads2/a.mp4", outside + fs::canonical(home / "Downloads2/a.mp4").string()},
        // ~/.quorvel/videos does not exist, so it is no permitted folder.
        {home / ".quorvel/videos/a.mp4",
         "could not canonicalize video path '" + (home / ".quorvel/videos/a.mp4").string() +
             "': No such file or directory"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolve_video_path(c.path, env), std::unexpected(c.message)) << c.path;
    }

    auto vision = std::make_shared<ScriptedVision>();
    // Eight frames, default limits, and the map from above, so that `analyze` resolves "~" like
    // the direct calls do.
    const FfmpegVideoBackend backend(vision, 8, {}, &env);
    // The text is the one `resolve_video_path` gives, wrapped as `Failed`.
    EXPECT_EQ(backend.analyze(local(clips.dir / "link.mp4"), CancelToken()),
              std::unexpected(VideoAnalyzeError{Kind::Failed, outside + fs::canonical(home / "outside.mp4").string()}));
    EXPECT_EQ(backend.analyze({.prompt = "q", .source = VideoSource::from_url("https://x.test/a.mp4"),
                               .mime_type = "video/mp4", .model = std::nullopt},
                              CancelToken()),
              std::unexpected(VideoAnalyzeError{
                  Kind::Failed, "remote URL video analysis not yet wired in v0.9.0 (use a local file under "
                                "/tmp/, ~/Downloads/, or ~/.quorvel/videos/)"}));
    // Holds for both refusals above: neither got as far as the vision backend.
    EXPECT_TRUE(vision->calls().empty());
}

TEST(VideoBackend, AFileNamedMp4ThatIsAPlaylistFetchesNothing) {
    Clips clips;
    // Records requests, so a segment fetched by ffmpeg would show up here.
    tk::LoopbackServer server;
    const auto playlist = clips.dir / "playlist.mp4";
    // ffmpeg judges a file by its content as well as its name, so the .mp4 ending alone does not
    // stop it from seeing a playlist.
    std::ofstream(playlist) << "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n" << server.url()
                            << "/segment.ts\n#EXT-X-ENDLIST\n";
    // A readable clip, so following the concat list would yield frames and make the test fail
    // instead of hiding the mistake.
    const auto secret = clips.make("secret.mp4", 1);
    const auto concat = clips.dir / "concat.mp4";
    // A relative name, which ffmpeg's concat reader would follow on its own.
    std::ofstream(concat) << "ffconcat version 1.0\nfile '" << secret.filename().string() << "'\n";

    for (const auto& path : {playlist, concat}) {
        auto vision = std::make_shared<ScriptedVision>();
        const FfmpegVideoBackend backend(vision);
        const auto result = backend.analyze(local(path), CancelToken());
        ASSERT_FALSE(result) << path;
        // Only the start is compared, since the rest is ffmpeg's own wording and varies between
        // builds.
        EXPECT_TRUE(result.error().message.starts_with("ffmpeg exited with status ")) << result.error().message;
        EXPECT_TRUE(vision->calls().empty()) << path;
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST(VideoBackend, LimitsOnFfmpegAndTheWholeRun) {
    Clips clips;
    tk::TempDir bin;
    // `exec` replaces the shell with sleep, so ending the started process ends the sleep as well
    // and leaves no child behind.
    bin.write("ffmpeg", "#!/bin/sh\nexec sleep 30\n");
    fs::permissions(bin.path() / "ffmpeg", fs::perms::owner_all);
    // The script's folder comes first and wins the lookup; the system folders stay on the path so
    // that the script can find sleep.
    const qorva_base::MapEnvironment slow_path{{"PATH", bin.path().string() + ":/usr/bin:/bin"}};
    // `make` does not use `slow_path`, so the clip itself comes from the real ffmpeg.
    const auto clip = clips.make("one.mp4", 1);

    auto vision = std::make_shared<ScriptedVision>();
    // The limit for the whole run is far out of reach, so only the 100 ms for ffmpeg can expire;
    // the message shows it as 0.1s.
    const FfmpegVideoBackend slow_ffmpeg(vision, 8, {.pipeline = std::chrono::seconds(300),
                                                     .ffmpeg = std::chrono::milliseconds(100)},
                                         &slow_path);
    EXPECT_EQ(slow_ffmpeg.analyze(local(clip), CancelToken()),
              std::unexpected(VideoAnalyzeError{Kind::Failed, "ffmpeg frame extraction exceeded 0.1s"}));

    auto stuck = std::make_shared<ScriptedVision>();
    stuck->block = true;
    // The reverse case: real ffmpeg with ample time, and a vision call that hangs. The caller's
    // token is never cancelled, so the wait can end only when the run's own 500 ms limit cancels
    // the token passed on. The error must name that limit and not the "cancelled" from the vision
    // call.
    const FfmpegVideoBackend slow_vision(stuck, 8, {.pipeline = std::chrono::milliseconds(500),
                                                    .ffmpeg = std::chrono::seconds(90)});
    EXPECT_EQ(slow_vision.analyze(local(clip), CancelToken()),
              std::unexpected(VideoAnalyzeError{Kind::Failed, "video_analyze pipeline exceeded wall-clock cap of 0.5s"}));

    // Replaces the script behind the existing `slow_ffmpeg`, whose next call must run the new one.
    // The expected error keeps the line break that echo adds to stderr.
    bin.write("ffmpeg", "#!/bin/sh\necho 'no such codec' >&2\nexit 3\n");
    fs::permissions(bin.path() / "ffmpeg", fs::perms::owner_all);
    EXPECT_EQ(slow_ffmpeg.analyze(local(clip), CancelToken()),
              std::unexpected(VideoAnalyzeError{Kind::Failed, "ffmpeg exited with status 3: no such codec\n"}));
    // Exit status 0 with no frames written must still be an error.
    bin.write("ffmpeg", "#!/bin/sh\nexit 0\n");
    fs::permissions(bin.path() / "ffmpeg", fs::perms::owner_all);
    EXPECT_EQ(slow_ffmpeg.analyze(local(clip), CancelToken()),
              std::unexpected(VideoAnalyzeError{Kind::Failed, "ffmpeg produced zero frames (input may be too short or unreadable)"}));
}

TEST(VideoBackend, TheGateProbesFfmpegAndLogsItsOutcome) {
    tk::TempDir bin;
    // Exits with 0 but prints something else than ffmpeg would, so the probe can't go by the exit
    // status alone.
    bin.write("ffmpeg", "#!/bin/sh\necho 'not the real thing'\n");
    fs::permissions(bin.path() / "ffmpeg", fs::perms::owner_all);
    EXPECT_TRUE(probe_ffmpeg(qorva_base::MapEnvironment{{"PATH", "/usr/bin:/bin"}}));
    EXPECT_FALSE(probe_ffmpeg(qorva_base::MapEnvironment{{"PATH", bin.path().string()}}));
    // A folder that does not exist gives a plain false, just like a wrong program.
    EXPECT_FALSE(probe_ffmpeg(qorva_base::MapEnvironment{{"PATH", (bin.path() / "none").string()}}));

    // The answers the factory remembers go to a data home of the test's own.
    tk::TempDir data_home;
    // Takes the map by value so that the data home can be added to it. `tools_env` points at this
    // copy, which lives only until the lambda returns.
    const auto build = [&data_home](qorva_base::MapEnvironment env) {
        env.set("QUORVEL_HOME", data_home.path().string());
        qorva_tools::ToolFactories factories;
        set_video_tool_factory(factories, {}, {}, "https://api.openai.com");
        qorva_tools::ToolEnvironment tools_env;
        tools_env.variables = &env;
        const qorva_tools::ToolBuildContext context{.environment = tools_env, .file_state = nullptr,
                                                    .project_root = {}, .dispatcher = nullptr,
                                                    .plan_mode = nullptr};
        return factories.build(qorva_tools::ToolKind::VideoAnalyze, context);
    };
    constexpr std::string_view target = "qorva_agent::tool_backends::video_analyze";
    {
        qorva_base::LogCapture capture;
        const auto tool = build({{"GEMINI_API_KEY", "g"}, {"PATH", "/usr/bin:/bin"}});
        ASSERT_NE(tool, nullptr);
        EXPECT_EQ(tool->name(), "video_analyze");
        const auto records = capture.records();
        std::vector<std::string> lines;
        // The prefix lets through both the vision selection's lines and those of the narrower
        // `target`, in the order they were logged.
        for (const auto& record : records)
            if (record.target.starts_with("qorva_agent::tool_backends")) lines.push_back(record.message);
        // The vision backend is chosen first and ffmpeg is reported after it. The three escaped
        // bytes are a dash in UTF-8.
        EXPECT_EQ(lines, (std::vector<std::string>{"vision: using Gemini (GEMINI_API_KEY found)",
                                                   "video_analyze: ffmpeg + vision backend present \xE2\x80\x94 tool enabled"}));
    }
    {
        qorva_base::LogCapture capture;
        // A key is present but the PATH holds only the impostor script, so the factory returns
        // null and leaves one warning.
        EXPECT_EQ(build({{"GEMINI_API_KEY", "g"}, {"PATH", bin.path().string()}}), nullptr);
        EXPECT_EQ(capture.records_for(target),
                  (std::vector<qorva_base::LogRecord>{
                      {qorva_base::LogLevel::Warn, std::string(target),
                       "video_analyze: ffmpeg not found on PATH \xE2\x80\x94 tool hidden (install ffmpeg to enable)", {}}}));
    }
    {
        qorva_base::LogCapture capture;
        // Here ffmpeg can be found but no key is set. The tool is still withheld, and nothing is
        // logged under the video target.
        EXPECT_EQ(build({{"PATH", "/usr/bin:/bin"}}), nullptr);
        EXPECT_TRUE(capture.records_for(target).empty());
    }
}

} // namespace
} // namespace qorva_agent::backends
