/*
 * Turns text into an audio file through OpenAI or ElevenLabs. Each backend builds its own request,
 * and synthesize_with does the rest for both: it checks the output path, sends under a time cap,
 * checks the answer and writes the file. The write goes to a temporary file that is renamed over
 * the target, and the final location is then compared with the permitted prefixes. Errors are
 * TtsError values: synthesis for a failed request or write, configuration for a result outside the
 * prefixes. The selection at the end picks a backend by API key.
 */
#include <qorva_agent/backends/tts.hpp>

#include "backends/pipeline_cap.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <qorva_base/fs.hpp>
#include <qorva_base/log.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_egress/url.hpp>
#include <qorva_config/paths.hpp>
#include <qorva_json/writer.hpp>
#include <qorva_runtime/cancel.hpp>
#include <qorva_tools/speech/tts_paths.hpp>
#include <unistd.h>
#include <utility>

namespace qorva_agent::backends {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qorva_tools::TtsError;

constexpr std::string_view log_target = "qorva_agent::tool_backends::tts";

std::string shown(const fs::path& path) {
    return qorva_base::to_utf8_lossy(path.string());
}

// Takes the code as a parameter so that callers can save errno before cleanup calls change it.
std::string os_error(int code) {
    return qorva_base::io_error_display(std::error_code(code, std::generic_category()));
}

/// The model variable when it is set and valid UTF-8, whatever it holds; else the default.
std::string model_from(const qorva_base::Environment& env, std::string_view name,
                       std::string_view fallback) {
    if (auto value = env.get(name); value && qorva_base::is_valid_utf8(*value)) return *value;
    return std::string(fallback);
}

/// A voice id as one path segment: unreserved characters as they are, every other byte
/// percent-encoded, so that a voice cannot reach another path of the service.
std::string path_segment(std::string_view text) {
    // These two names consist of dots, which count as unreserved, so the normal encoder would
    // leave them as they are. They go through the other encoder with a list that has no dot in it.
    if (text == "." || text == "..") return qorva_egress::percent_encode(text, "-_~");
    return qorva_egress::percent_encode_unreserved(text);
}

/// What the two backends share: one request, the answer checks and the write.
struct Exchange {
    std::string_view label; ///< "openai tts" or "elevenlabs tts"
    // The references are not owned. An Exchange must not outlive the backend whose members it
    // points to, which holds here because it is a temporary in the call to synthesize_with.
    const qorva_egress::EgressClient& client;
    const SpeechLimits& limits;
    const TtsOutputRules& rules;
};

// The caller supplies a complete request apart from its time limit. The audio is held in memory
// until it is complete, so a broken transfer does not touch the target file.
std::expected<qorva_tools::TtsOutput, TtsError>
synthesize_with(const Exchange& exchange, const qorva_tools::TtsRequest& request,
                qorva_egress::EgressRequestBuilder http, qorva_tools::TtsProvider provider,
                const qorva_runtime::CancelToken& cancel) {
    // Checked before anything is sent, so a bad path costs no request to the service. The
    // directory it returns is where the temporary file will go.
    auto dir = qorva_tools::validate_tts_output_path(request.output_path, exchange.rules.home);
    if (!dir) return std::unexpected(dir.error());

    // One cap spans sending and reading the body, and combines with the caller's cancel token. It
    // has to stay in scope for the whole function since the reads use its token.
    const PipelineCap cap(cancel, exchange.limits.tts_pipeline);
    // Used wherever a step fails after the cap has run out, so the caller sees the time limit and
    // not the cancelled step it caused. The cast drops fractions: a cap of 1500 ms is shown as 1s.
    const auto timed_out = [&] {
        return std::unexpected(TtsError::synthesis(
            fmt::format("{} timed out after {}s (whole-pipeline cap)", exchange.label,
                        std::chrono::duration_cast<std::chrono::seconds>(exchange.limits.tts_pipeline)
                            .count())));
    };
    http.total_timeout(exchange.limits.tts_request);
    auto stream = http.send_streaming(cap.token());
    if (!stream) {
        if (cap.expired()) return timed_out();
        return std::unexpected(TtsError::synthesis(
            fmt::format("{} request failed: {}", exchange.label, stream.error().display())));
    }
    if (!stream->is_success()) {
        std::string retry_after;
        if (auto value = stream->headers().get("Retry-After")) {
            // The header is repeated in the message only if it consists of tabs and printable
            // ASCII. Otherwise it is left out and the rest of the message stays. Bytes above 0x7F
            // fail the test whether char is signed or not.
            const bool visible = std::ranges::all_of(*value, [](char c) {
                return c == '\t' || (c >= 0x20 && c < 0x7F);
            });
            if (visible) retry_after = fmt::format(" (Retry-After: {})", *value);
        }
        std::string body;
        if (auto read = stream->read_to_end(qorva_egress::default_max_body_bytes, cap.token())) {
            body = qorva_base::to_utf8_lossy(*read);
        }
        // A failed read of the error body is not reported by itself, so this is where a cap that
        // ran out during it is noticed.
        if (cap.expired()) return timed_out();
        return std::unexpected(TtsError::synthesis(fmt::format("{} returned HTTP {}: {}{}",
                                                               exchange.label, stream->status(),
                                                               first_chars(body, 400), retry_after)));
    }
    auto audio = stream->read_to_end(qorva_egress::default_max_body_bytes, cap.token());
    if (!audio) {
        if (cap.expired()) return timed_out();
        return std::unexpected(TtsError::synthesis(
            fmt::format("{} body read failed: {}", exchange.label, audio.error().display())));
    }
    // Stops before the write, so an existing file is not replaced by an empty one.
    if (audio->empty()) {
        return std::unexpected(
            TtsError::synthesis(fmt::format("{} returned empty audio body", exchange.label)));
    }
    if (auto written = write_audio_atomically(*dir, request.output_path, *audio, exchange.rules);
        !written) {
        return std::unexpected(written.error());
    }
    return qorva_tools::TtsOutput{
        .path = request.output_path,
        .bytes = audio->size(),
        .format = request.format,
        .provider = provider,
    };
}

} // namespace

// The home directory comes from the environment passed in, and the permitted output prefixes are
// derived from it.
TtsOutputRules default_tts_output_rules(const qorva_base::Environment& env) {
    return TtsOutputRules{.home = qorva_config::user_home_dir(env)};
}

// ---- the atomic write ----

std::expected<void, TtsError> write_audio_atomically(const fs::path& dir, const fs::path& target,
                                                     std::string_view audio,
                                                     const TtsOutputRules& rules) {
    // The temporary file is made in the target's directory because rename works only within one
    // file system. The caller must pass a directory for which that holds. mkstemp replaces the X
    // characters in place, so it needs a writable string.
    std::string temp = (dir / ".tts-XXXXXX").string();
    const int fd = ::mkstemp(temp.data()); // 0600: the file holds a voice
    if (fd < 0) {
        return std::unexpected(TtsError::synthesis(fmt::format(
            "tts: could not create tempfile in '{}': {}", shown(dir), os_error(errno))));
    }
    // For failures while the descriptor is still open. After the close below it must not be
    // called, since the number could by then belong to another file.
    const auto discard = [&] {
        ::close(fd);
        ::unlink(temp.c_str());
    };
    for (std::size_t done = 0; done < audio.size();) {
        // write may take fewer bytes than offered. For 10 bytes, a first result of 4 makes the
        // next call offer the remaining 6. An interrupted call is repeated from the same position.
        const ssize_t n = ::write(fd, audio.data() + done, audio.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first because close and unlink in discard may overwrite errno.
            const int code = errno;
            discard();
            return std::unexpected(
                TtsError::synthesis(fmt::format("tts: write_all failed: {}", os_error(code))));
        }
        done += static_cast<std::size_t>(n);
    }
    // The data is flushed before the rename, so that after a crash the target name is not left
    // pointing to content that never reached the disk.
    if (::fsync(fd) != 0) {
        const int code = errno;
        discard();
        return std::unexpected(
            TtsError::synthesis(fmt::format("tts: fsync failed: {}", os_error(code))));
    }
    ::close(fd);
    // Replaces an existing target in one step: a reader sees the old file or the complete new one.
    // On failure the temporary file is unlinked directly, as its descriptor is already closed.
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const int code = errno;
        ::unlink(temp.c_str());
        return std::unexpected(TtsError::synthesis(fmt::format(
            "tts: atomic persist to '{}' failed: {}", shown(target), os_error(code))));
    }
    // The path was checked before the request, but a directory in it may have become a symbolic
    // link since. The location is therefore resolved again now that the file exists.
    std::error_code error;
    const fs::path real = fs::canonical(target, error);
    if (error) {
        return std::unexpected(TtsError::synthesis(fmt::format(
            "tts: post-write canonicalize of '{}' failed: {}", shown(target),
            qorva_base::io_error_display(error))));
    }
    // Both sides are resolved before the comparison, because a prefix may itself be reached
    // through a link. A prefix that cannot be resolved, such as a missing directory, is skipped.
    // One match is enough.
    for (const auto& prefix : qorva_tools::permitted_tts_output_prefixes(rules.home)) {
        std::error_code prefix_error;
        const fs::path canonical = fs::canonical(prefix, prefix_error);
        if (!prefix_error && qorva_tools::path_within(real, canonical)) return {};
    }
    // The resolved path is removed, which is where the file really lies.
    fs::remove(real, error);
    return std::unexpected(TtsError::configuration(fmt::format(
        "tts: post-write realpath '{}' is outside permitted prefixes (symlink race?)", shown(real))));
}

// Holds what both services need. m_endpoint is the full URL for OpenAI, while ElevenLabs appends
// the voice to it for each request.
HttpTtsBackend::HttpTtsBackend(std::string api_key, std::string endpoint, std::string model,
                               qorva_egress::EgressClient client, SpeechLimits limits,
                               TtsOutputRules rules)
    : m_api_key(std::move(api_key)), m_endpoint(std::move(endpoint)), m_model(std::move(model)),
      m_client(std::move(client)), m_limits(limits), m_rules(std::move(rules)) {}

// ---- OpenAI ----

OpenAiTtsBackend::OpenAiTtsBackend(std::string api_key, const qorva_base::Environment& env,
                                   qorva_egress::EgressClient client,
                                   const SpeechEndpoints& endpoints, SpeechLimits limits,
                                   TtsOutputRules rules)
    : HttpTtsBackend(std::move(api_key), endpoint_url(endpoints.openai, "/v1/audio/speech"),
                     model_from(env, "QUORVEL_OPENAI_TTS_MODEL", "tts-1"), std::move(client),
                     limits, std::move(rules)) {}

std::expected<qorva_tools::TtsOutput, TtsError>
OpenAiTtsBackend::synthesize(qorva_tools::TtsRequest request,
                             const qorva_runtime::CancelToken& cancel) const {
    // A request without a speed sends 1.0. JSON has no form for NaN or infinity, so such a value
    // is sent as null.
    json speed = 1.0;
    if (request.speed) {
        const double widened = *request.speed;
        speed = std::isfinite(widened) ? json(widened) : json(nullptr);
    }
    const json body{
        {"input", request.text},
        {"model", m_model},
        {"response_format", qorva_tools::audio_format_name(request.format)},
        {"speed", std::move(speed)},
        {"voice", request.voice ? *request.voice : std::string("alloy")},
    };
    auto http = m_client.request("POST", m_endpoint);
    http.bearer_auth(m_api_key)
        .header("Content-Type", "application/json")
        .body(qorva_json::to_compact(body));
    // The request is passed on as well because the output path and format are needed after the
    // answer arrives.
    return synthesize_with({"openai tts", m_client, m_limits, m_rules}, request, std::move(http),
                           qorva_tools::TtsProvider::OpenAi, cancel);
}

// ---- ElevenLabs ----

ElevenLabsTtsBackend::ElevenLabsTtsBackend(std::string api_key, const qorva_base::Environment& env,
                                           qorva_egress::EgressClient client,
                                           const SpeechEndpoints& endpoints, SpeechLimits limits,
                                           TtsOutputRules rules)
    : HttpTtsBackend(std::move(api_key), endpoint_url(endpoints.elevenlabs, "/v1/text-to-speech"),
                     model_from(env, "QUORVEL_ELEVENLABS_MODEL", "eleven_turbo_v2_5"),
                     std::move(client), limits, std::move(rules)) {}

std::expected<qorva_tools::TtsOutput, TtsError>
ElevenLabsTtsBackend::synthesize(qorva_tools::TtsRequest request,
                                 const qorva_runtime::CancelToken& cancel) const {
    // Here the voice is part of the URL and not of the body, so it is encoded as a single path
    // segment. A fixed id is used when the request names none.
    const std::string voice = request.voice ? *request.voice : std::string("21m00Tcm4TlvDq8ikWAM");
    const json body{{"model_id", m_model}, {"text", request.text}};
    auto http = m_client.request("POST", m_endpoint + "/" + path_segment(voice));
    http.header("xi-api-key", m_api_key, qorva_egress::Sensitivity::Sensitive)
        .header("Content-Type", "application/json")
        .header("Accept", "audio/mpeg")
        .body(qorva_json::to_compact(body));
    return synthesize_with({"elevenlabs tts", m_client, m_limits, m_rules}, request,
                           std::move(http), qorva_tools::TtsProvider::ElevenLabs, cancel);
}

// ---- selection ----

std::shared_ptr<const qorva_tools::TtsBackend> select_tts_backend(const qorva_base::Environment& env,
                                                                  const BackendNetwork& network,
                                                                  const SpeechEndpoints& endpoints,
                                                                  SpeechLimits limits) {
    // OpenAI is preferred when both keys are set, and a blank value counts as not set. The
    // environment is passed along because the backend reads its model name from it and the output
    // rules read the home directory.
    if (auto key = qorva_base::env_non_blank(env, "OPENAI_API_KEY")) {
        QLOG_INFO(log_target, "tts: using OpenAI TTS (OPENAI_API_KEY found)");
        return std::make_shared<OpenAiTtsBackend>(std::move(*key), env, shared_http_client(network),
                                                  endpoints, limits, default_tts_output_rules(env));
    }
    if (auto key = qorva_base::env_non_blank(env, "ELEVENLABS_API_KEY")) {
        QLOG_INFO(log_target, "tts: using ElevenLabs (ELEVENLABS_API_KEY found)");
        return std::make_shared<ElevenLabsTtsBackend>(std::move(*key), env,
                                                      shared_http_client(network), endpoints,
                                                      limits, default_tts_output_rules(env));
    }
    // Without a key there is no backend: the warning is logged and the caller must handle the null
    // pointer.
    QLOG_WARN(log_target, std::string(qorva_tools::tts_missing_text));
    return nullptr;
}

} // namespace qorva_agent::backends
