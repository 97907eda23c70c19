/*
 * Turns a local video file into a text summary: ffmpeg samples frames into a temporary folder, a
 * vision backend describes them one after another, and a last vision call merges the descriptions
 * and answers the user's question. `analyze` runs that pipeline in `run` under a timer thread,
 * which cancels it when the overall cap is reached. Before ffmpeg sees a path,
 * `resolve_video_path` must have accepted it and replaced it with its canonical form. The tool
 * factory at the end ties this to tool building: it yields no tool without a vision backend and,
 * when the check is set to build time, without an ffmpeg that answers.
 */
#include <qorva_agent/backends/video.hpp>

#include <qorva_base/thread.hpp>

#include <qorva_base/saturating.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <fmt/format.h>
#include <fstream>
#include <qorva_agent/backends/program_probe.hpp>
#include <qorva_base/fs.hpp>
#include <qorva_base/search_path.hpp>
#include <qorva_base/log.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_config/paths.hpp>
#include <qorva_runtime/cancel.hpp>
#include <qorva_runtime/process.hpp>
#include <qorva_tools/media/video_analyze_tool.hpp>
#include <system_error>
#include <thread>
#include <utility>
#include <qorva_runtime/server_env.hpp>

namespace qorva_agent::backends {
namespace {
using qorva_base::saturating_add;

namespace fs = std::filesystem;
using qorva_tools::VideoAnalysis;
using qorva_tools::VideoAnalyzeError;
using Kind = qorva_tools::VideoAnalyzeError::Kind;
using VideoResult = std::expected<VideoAnalysis, VideoAnalyzeError>;

constexpr std::string_view log_target = "qorva_agent::tool_backends::video_analyze";

// Entries must be lower case, because they are compared with a lowered copy of the path: "HTTP:x"
// becomes "http:x" and matches "http:". Keep the array size equal to the number of entries; a
// larger size would leave an empty view at the end, which every path starts with, so all paths
// would be refused.
constexpr std::array<std::string_view, 16> forbidden_prefixes = {
    "concat:", "pipe:", "tcp:",  "rtmp:", "rtsp:", "data:",    "file:",  "http:",
    "https:",  "udp:",  "srt:",  "sftp:", "ftp:",  "subfile:", "async:", "cache:"};

/// The demuxers of the containers the tool accepts (mp4/mov, avi, mkv/webm, MPEG program
/// streams); ffmpeg refuses any other, playlists and concat scripts among them.
constexpr std::string_view accepted_demuxers = "mov,mp4,m4a,3gp,3g2,mj2,avi,matroska,webm,mpeg";

VideoResult failed(std::string message) {
    return std::unexpected(VideoAnalyzeError{Kind::Failed, std::move(message)});
}

std::expected<std::string, std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(std::error_code(errno, std::generic_category()).message());
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected(std::string("read error"));
    return bytes;
}

/// Whether `path` lies under `root`, whole component by component.
bool is_under(const fs::path& path, const fs::path& root) {
    // The walk is led by the root's components, so a path equal to the root also counts as under
    // it. With root /tmp, /tmp/a.mp4 passes, while /tmpfiles/a.mp4 fails at "tmpfiles", which a
    // plain string prefix test would have let through.
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue; // a trailing separator
        // The end test must come first: a path shorter than the root runs out of components, and
        // its end iterator may not be dereferenced.
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

std::string summary_prompt(std::size_t frames, std::string_view question, std::string_view frame_text) {
    // The question and the frame descriptions go in as arguments, not as part of the format
    // string, so braces in them are copied as they are.
    return fmt::format(
        "You are summarising a short video. Below are descriptions of {} frames extracted at "
        "evenly-spaced timestamps. Synthesise them into a single coherent video summary covering: "
        "overall scene, what happens (motion / progression), subjects, setting, and any text that "
        "appears. After the summary, answer this specific user question:\n\n{}\n\n--- FRAMES ---\n{}",
        frames, question, frame_text);
}

} // namespace

// Checks the text of the path first, then the place it really leads to. The canonical path is both
// what gets compared with the permitted folders and what is returned, so callers must use the
// result and not their own argument. A link /tmp/a.mp4 that points to /etc/x is judged as /etc/x
// and refused.
std::expected<fs::path, std::string> resolve_video_path(const fs::path& path,
                                                        const qorva_base::Environment& env) {
    const std::string text = path.string();
    if (!qorva_base::is_valid_utf8(text)) return std::unexpected(std::string("video path is not valid UTF-8"));
    // An empty path skips the text checks and is refused below, since `fs::canonical` fails on a
    // path that does not exist.
    if (!text.empty()) {
        if (text.starts_with('-'))
            return std::unexpected(fmt::format(
                "video path starts with '-' (rejected; would be parsed as an ffmpeg flag): {}", text));
        const auto lowered = qorva_base::to_ascii_lowercase(text);
        for (const auto prefix : forbidden_prefixes) {
            if (lowered.starts_with(prefix))
                return std::unexpected(
                    fmt::format("video path uses forbidden protocol prefix '{}': {}", prefix, text));
        }
    }
    std::error_code error;
    auto canonical = fs::canonical(path, error);
    if (error)
        return std::unexpected(
            fmt::format("could not canonicalize video path '{}': {}", text, error.message()));
    // /tmp is a candidate in every case; the two home folders join only when a home directory can
    // be found for `env`.
    std::vector<fs::path> roots{"/tmp"};
    if (auto home = qorva_config::user_home_dir(env)) {
        roots.push_back(*home / "Downloads");
        roots.push_back(*home / ".quorvel" / "videos");
    }
    for (const auto& root : roots) {
        // The roots are canonicalized as well, because the video path already is. Where /tmp is
        // itself a link to /private/tmp, the file resolves to /private/tmp/a.mp4 and would not
        // match the literal "/tmp". A successful call clears `error`, so one missing folder does
        // not affect the next.
        auto resolved = fs::canonical(root, error);
        if (error) continue; // a folder that does not exist drops out
        if (is_under(canonical, resolved)) return canonical;
    }
    return std::unexpected(fmt::format(
        "video path is outside permitted prefixes (/tmp/, ~/Downloads/, ~/.quorvel/videos/): {}",
        canonical.string()));
}

// Sorts a backend's free-text error into a kind by searching for words in a lowered copy; the
// original text is kept as the message. The first match wins, so a text with both "413" and
// "credits" counts as InsufficientCredits. Text such as "openai vision returned HTTP 413: ..."
// becomes PayloadTooLarge through the status number in it.
VideoAnalyzeError classify_video_backend_error(std::string message) {
    const auto lowered = qorva_base::to_ascii_lowercase(message);
    const auto has = [&](std::string_view word) { return lowered.find(word) != std::string::npos; };
    if (has("402") || has("insufficient") || has("credits"))
        return {Kind::InsufficientCredits, std::move(message)};
    if (has("413") || has("too large") || has("payload"))
        return {Kind::PayloadTooLarge, std::move(message)};
    if (has("does not support") || has("unsupported model"))
        return {Kind::UnsupportedModel, std::move(message)};
    return {Kind::Failed, std::move(message)};
}

FfmpegVideoBackend::FfmpegVideoBackend(std::shared_ptr<const qorva_tools::VisionBackend> vision,
                                       unsigned max_frames, VideoLimits limits,
                                       const qorva_base::Environment* env)
    : m_vision(std::move(vision)), m_max_frames(max_frames), m_limits(limits), m_env(env) {}

// The order matters to ffmpeg: options before `-i` apply to the input, those after it to the
// output. The select filter keeps source frames 0, 30, 60 and so on, and `-vsync vfr` stops ffmpeg
// from filling the gaps with duplicates. The inner quotes keep the comma in mod(n,30) from
// splitting the filter chain. With a maximum of 8 frames, the last one taken is source frame 210,
// however long the video is.
std::vector<std::string> FfmpegVideoBackend::ffmpeg_arguments(const fs::path& video,
                                                              const std::string& pattern) const {
    return {"-nostdin", "-hide_banner", "-loglevel", "error",
            // Input options: plain files only, in the accepted containers.
            "-protocol_whitelist", "file", "-format_whitelist", std::string(accepted_demuxers),
            "-i", video.string(), "-vf", "select='not(mod(n,30))'", "-vsync", "vfr",
            "-frames:v", std::to_string(m_max_frames), pattern};
}

std::expected<VideoAnalysis, VideoAnalyzeError>
FfmpegVideoBackend::analyze(qorva_tools::VideoAnalyzeRequest request,
                            const qorva_runtime::CancelToken& cancel) const {
    // The whole pipeline runs under one wall-clock cap; its token also ends ffmpeg and the
    // vision calls in flight.
    auto pipeline = cancel.child();
    // Serves as a wake-up for the timer: cancelling it ends the wait early, so a quick run does
    // not sit out the whole cap in `join`.
    qorva_runtime::CancelToken finished;
    std::atomic<bool> expired{false};
    // The thread uses the locals above by reference, so it has to be joined before they go out of
    // scope.
    std::thread timer = qorva_base::start_thread_or_throw([&] {
        if (finished.wait_for(m_limits.pipeline) == qorva_runtime::WaitStatus::Elapsed) {
            expired = true;
            pipeline.cancel();
        }
    });
    auto result = run(request, pipeline);
    finished.cancel();
    // Joining before `expired` is read means the timer has made its decision by then and the flag
    // can no longer change.
    timer.join();
    // Once the cap has expired, its error replaces whatever `run` returned, even a success that
    // came in at the last moment. If the caller cancelled too, the result of `run` is passed on
    // instead, so a cancellation is not reported as a timeout.
    if (expired && !cancel.is_cancelled())
        return failed(fmt::format("video_analyze pipeline exceeded wall-clock cap of {}s",
                                  seconds_text(m_limits.pipeline)));
    return result;
}

// Does the work in strict sequence, and the first failing step ends it: there is no partial
// summary from the frames described so far. Failures of the vision calls go through
// `classify_video_backend_error`; the other failures are of kind Failed.
std::expected<VideoAnalysis, VideoAnalyzeError>
FfmpegVideoBackend::run(const qorva_tools::VideoAnalyzeRequest& request,
                        const qorva_runtime::CancelToken& cancel) const {
    if (request.source.kind == qorva_tools::VideoSource::Kind::Url)
        return failed("remote URL video analysis not yet wired in v0.9.0 (use a local file under "
                      "/tmp/, ~/Downloads/, or ~/.quorvel/videos/)");
    const auto& env = m_env != nullptr ? *m_env : qorva_base::process_environment();
    auto video = resolve_video_path(request.source.path, env);
    if (!video) return failed(std::move(video.error()));

    auto dir = qorva_base::ScopedTempDir::create("quorvel-video");
    if (!dir) return failed("could not create tempdir: " + qorva_base::io_error_display(dir.error()));
    // ffmpeg fills in the number itself, giving frame-001.jpg, frame-002.jpg and so on.
    const auto pattern = (dir->path() / "frame-%03d.jpg").string();
    if (!qorva_base::is_valid_utf8(pattern)) return failed("frame template is not valid UTF-8");

    qorva_runtime::ProcessBuilder ffmpeg("ffmpeg");
    ffmpeg.args(ffmpeg_arguments(*video, pattern)).stdin_null().timeout(m_limits.ffmpeg);
    qorva_runtime::pass_helper_environment(ffmpeg);
    // Takes PATH from the same `env` that `child_search_path` reads, so the ffmpeg started here is
    // looked up as in the usability check.
    if (auto path = env.get("PATH")) ffmpeg.env("PATH", *path);
    auto output = qorva_runtime::run(ffmpeg, cancel);
    if (!output) return failed("ffmpeg spawn failed: " + output.error().display());
    // Timeout and cancellation are tested before the exit status, so that a stopped ffmpeg is
    // reported by its cause and not as an ordinary failed exit.
    if (output->timed_out())
        return failed(fmt::format("ffmpeg frame extraction exceeded {}s", seconds_text(m_limits.ffmpeg)));
    if (output->cancelled()) return failed("ffmpeg frame extraction was cancelled");
    if (!output->status.success()) {
        const auto err = qorva_base::to_utf8_lossy(output->err.bytes);
        // There may be no exit code, in which case the status's own display text is used.
        const auto code = output->status.code();
        return failed(fmt::format("ffmpeg exited with status {}: {}",
                                  code ? std::to_string(*code) : output->status.display(),
                                  first_chars(err, 400)));
    }

    std::vector<fs::path> frames;
    std::error_code error;
    fs::directory_iterator it(dir->path(), error);
    if (error) return failed("could not list frame tempdir: " + error.message());
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) return failed("frame dir iter failed: " + error.message());
        if (it->path().extension() == ".jpg") frames.push_back(it->path());
    }
    // A failed `increment` turns the iterator into the end iterator, so the loop stops as if the
    // listing were complete. Without this check, a listing that broke off would pass as a full
    // one.
    if (error) return failed("frame dir iter failed: " + error.message());
    // Directory order is unspecified. The zero-padded numbers make name order equal to time order
    // up to 999 frames; beyond that, frame-1000 would sort before frame-101.
    std::ranges::sort(frames);
    if (frames.empty()) return failed("ffmpeg produced zero frames (input may be too short or unreadable)");

    std::uint64_t frame_bytes = 0;
    std::string frame_text;
    // One vision call per frame, in time order. The index in the prompt and in the text starts at
    // 0, so "Frame 0" is frame-001.jpg.
    for (std::size_t i = 0; i < frames.size(); ++i) {
        auto bytes = read_file(frames[i]);
        if (!bytes) return failed(fmt::format("could not read frame {}: {}", i, bytes.error()));
        // Counts the raw JPEG bytes of the described frames; the growth through base64 and the
        // second sending of the first frame are not included.
        frame_bytes = saturating_add(frame_bytes, bytes->size());
        auto description = m_vision->analyze_image(
            "image/jpeg", *bytes,
            fmt::format("Describe what's visible in this video frame at frame index {}. Focus on "
                        "subjects, actions, setting, on-screen text, and notable visual cues.",
                        i),
            cancel);
        if (!description) return std::unexpected(classify_video_backend_error(std::move(description.error())));
        if (i > 0) frame_text += "\n\n";
        frame_text += fmt::format("Frame {}: {}", i, *description);
    }
    // The vision interface takes an image with its prompt, so the first frame goes along with the
    // summary request although that works on the descriptions. Eight frames thus mean nine vision
    // calls.
    auto anchor = read_file(frames.front());
    if (!anchor) return failed("could not re-read anchor frame: " + anchor.error());
    auto summary = m_vision->analyze_image(
        "image/jpeg", *anchor, summary_prompt(frames.size(), request.prompt, frame_text), cancel);
    if (!summary) return std::unexpected(classify_video_backend_error(std::move(summary.error())));
    return VideoAnalysis{.analysis = std::move(*summary), .model_used = request.model,
                         .bytes_sent = frame_bytes};
}

namespace {

/// Whether `program -version` exits 0 and names itself "ffmpeg version"; nothing when it could
/// not be started or did not end by itself (no answer, not to be remembered).
std::optional<bool> ask_ffmpeg(const std::string& program, const qorva_base::Environment& env) {
    qorva_runtime::ProcessBuilder ffmpeg(program);
    ffmpeg.arg("-version").stdin_null().stderr_null();
    qorva_runtime::pass_helper_environment(ffmpeg);
    if (auto path = env.get("PATH")) ffmpeg.env("PATH", *path);
    auto output = qorva_runtime::run(ffmpeg, qorva_runtime::CancelToken::never());
    // Separates "no answer" from "no": a program that exits with code 1 gives false, while a
    // failed start, a stop from outside or a missing exit code gives nothing.
    if (!output || output->reason != qorva_runtime::StopReason::Exited ||
        output->status.code().value_or(-1) < 0)
        return std::nullopt;
    return output->status.success() &&
           qorva_base::to_utf8_lossy(output->out.bytes).find("ffmpeg version") != std::string::npos;
}

/// The search path a child started with `env` looks in.
std::string child_search_path(const qorva_base::Environment& env) {
    // Falls back from the given environment to this process's own PATH, then to a fixed list of
    // the usual folders.
    if (auto path = env.get("PATH")) return *path;
    return qorva_base::get_env("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
}

} // namespace

// Starts ffmpeg on each call and counts a missing answer as unusable; `ffmpeg_usable` goes through
// the remembered answers instead.
bool probe_ffmpeg(const qorva_base::Environment& env) { return ask_ffmpeg("ffmpeg", env).value_or(false); }

bool ffmpeg_usable(const qorva_base::Environment& env) {
    const auto program = qorva_base::find_program("ffmpeg", child_search_path(env));
    if (!program) return false;
    // A relative PATH entry can yield a relative program path, which names different files
    // depending on the working directory. The remembered answer is therefore tied to the absolute
    // path.
    auto absolute = program->is_absolute() ? *program : std::filesystem::absolute(*program);
    return remembered_program_answer("ffmpeg -version", absolute,
                                     program_answers_file(qorva_config::config_home_dir(env)),
                                     [&] { return ask_ffmpeg(absolute.string(), env); });
}

// Logs the outcome and hands `usable` back unchanged, so a caller can log and return in one
// expression.
bool report_ffmpeg_answer(bool usable) {
    if (usable)
        QLOG_INFO(log_target, "video_analyze: ffmpeg + vision backend present \xE2\x80\x94 tool enabled");
    else
        QLOG_WARN(log_target, "video_analyze: ffmpeg not found on PATH \xE2\x80\x94 "
                              "tool hidden (install ffmpeg to enable)");
    return usable;
}

void set_video_tool_factory(qorva_tools::ToolFactories& factories, BackendNetwork network,
                            VisionEndpoints endpoints, std::string openai, VideoLimits limits,
                            FfmpegCheck check) {
    struct Options {
        BackendNetwork network;
        VisionEndpoints endpoints;
        std::string openai;
        VideoLimits limits;
        FfmpegCheck check;
    };
    // The factory callback outlives this call, so the options move into a shared constant object
    // that it keeps alive and reads at each build.
    auto shared = std::make_shared<const Options>(
        Options{std::move(network), std::move(endpoints), std::move(openai), limits, check});
    factories.set(qorva_tools::ToolKind::VideoAnalyze,
                  [shared](const qorva_tools::ToolBuildContext& context)
                      -> std::unique_ptr<qorva_tools::Tool> {
                      const auto& env = context.environment.variables != nullptr
                                            ? *context.environment.variables
                                            : qorva_base::process_environment();
                      auto vision = select_vision_backend(env, shared->network, shared->endpoints,
                                                          shared->openai);
                      // With AtBuild, ffmpeg is tested before the vision result is looked at, so
                      // its warning appears even when there is no vision key either. The "enabled"
                      // message is logged only once both are there. In other modes no ffmpeg check
                      // happens here, and a missing ffmpeg shows up as an error from `run`.
                      if (shared->check == FfmpegCheck::AtBuild) {
                          if (!ffmpeg_usable(env)) {
                              (void)report_ffmpeg_answer(false);
                              return nullptr;
                          }
                          if (!vision) return nullptr;
                          (void)report_ffmpeg_answer(true);
                      } else if (!vision) {
                          return nullptr;
                      }
                      auto backend = std::make_shared<FfmpegVideoBackend>(
                          std::move(vision), 8, shared->limits);
                      return std::make_unique<qorva_tools::VideoAnalyzeTool>(
                          std::move(backend),
                          qorva_tools::WebUrlChecks{.website = nullptr});
                  });
}

} // namespace qorva_agent::backends
