/*
 * Turns speech into text through an OpenAI-compatible HTTP service and downloads audio by URL. The
 * selection at the end picks a service by the API key it finds and builds OpenAiCompatWhisper with
 * that service's URL and model. For each call the audio is packed into a multipart form, sent as
 * one POST, and the JSON answer is reduced to text, segments and language. Failures travel back as
 * readable strings that name the provider or the fetch step, with nothing thrown on purpose.
 */
#include <qorva_agent/backends/transcription.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <qorva_base/log.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_egress/status_text.hpp>
#include <qorva_json/reader.hpp>
#include <qorva_runtime/cancel.hpp>

#include <array>
#include <charconv>
#include <random>
#include <utility>

namespace qorva_agent::backends {
namespace {

using nlohmann::json;

constexpr std::string_view log_target = "qorva_agent::tool_backends";

// Characters that HTTP allows in a token. The ranges are written out instead of using isalnum,
// whose answer depends on the locale.
bool is_tchar(char c) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, is_tchar);
}

// Four random words give eight hex digits each, lowest four bits first, so 32 digits follow the
// prefix. The builder does not search the content for the boundary and relies on this length to
// make a clash very unlikely.
std::string random_boundary() {
    static constexpr char hex[] = "0123456789abcdef";
    std::random_device device;
    std::string boundary = "quorvel-form-";
    for (int i = 0; i < 4; ++i) {
        auto word = device();
        for (int j = 0; j < 8; ++j, word >>= 4) boundary += hex[word & 0xF];
    }
    return boundary;
}

// A missing field, a field of another type and a value that is not an object all count as empty,
// so an odd answer from the service does not throw.
std::string string_or_empty(const json& object, std::string_view name) {
    if (!object.is_object()) return {};
    const auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

float seconds_or_zero(const json& object, std::string_view name) {
    if (!object.is_object()) return 0.0F;
    const auto it = object.find(name);
    return it != object.end() && it->is_number() ? static_cast<float>(it->get<double>()) : 0.0F;
}

} // namespace

// Gives the upload a name whose extension fits its type. The comparison is exact, and a type
// outside the table becomes "audio.bin".
std::string_view upload_file_name(std::string_view mime) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> names{{
        {"audio/mpeg", "audio.mp3"},
        {"audio/mp4", "audio.m4a"},
        {"audio/aac", "audio.aac"},
        {"audio/wav", "audio.wav"},
        {"audio/wave", "audio.wav"},
        {"audio/x-wav", "audio.wav"},
        {"audio/ogg", "audio.ogg"},
        {"audio/webm", "audio.webm"},
        {"audio/flac", "audio.flac"},
    }};
    for (const auto& [type, name] : names) {
        if (type == mime) return name;
    }
    return "audio.bin";
}

// Checks the "type/subtype" part and ignores parameters. For "audio/ogg ; codecs=opus" the part
// before the semicolon is "audio/ogg ", the trailing blank is trimmed, and both halves are tokens,
// so it passes. "audio" has no slash and "/ogg" has an empty type, so both fail.
bool is_valid_media_type(std::string_view mime) {
    const std::string_view essence = mime.substr(0, mime.find(';'));
    const auto slash = essence.find('/');
    if (slash == std::string_view::npos) return false;
    std::string_view subtype = essence.substr(slash + 1);
    while (!subtype.empty() && (subtype.back() == ' ' || subtype.back() == '\t')) {
        subtype.remove_suffix(1);
    }
    return is_token(essence.substr(0, slash)) && is_token(subtype);
}

// ---- multipart ----

std::string MultipartForm::content_type() const {
    return "multipart/form-data; boundary=" + boundary;
}

MultipartBuilder::MultipartBuilder() : m_boundary(random_boundary()) {}

// With a boundary given by the caller the body is the same on each run. The caller must then
// choose one that does not occur in the content.
MultipartBuilder::MultipartBuilder(std::string boundary) : m_boundary(std::move(boundary)) {}

// Appends one field: delimiter line, header, blank line, value. The closing line break belongs to
// the next delimiter and not to the value. The name is put between the quotes unchanged, so it
// must contain no quote or line break.
MultipartBuilder& MultipartBuilder::text(std::string_view name, std::string_view value) {
    m_body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n", m_boundary,
                          name);
    m_body += value;
    m_body += "\r\n";
    return *this;
}

// Works like text but adds the file name and content type when they are given. The bytes are
// appended unchanged, so binary audio with zero bytes is kept whole.
MultipartBuilder& MultipartBuilder::file(std::string_view name, std::string_view bytes,
                                         std::optional<std::string_view> file_name,
                                         std::optional<std::string_view> content_type) {
    m_body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"", m_boundary, name);
    if (file_name) m_body += fmt::format("; filename=\"{}\"", *file_name);
    m_body += "\r\n";
    if (content_type) m_body += fmt::format("Content-Type: {}\r\n", *content_type);
    m_body += "\r\n";
    m_body += bytes;
    m_body += "\r\n";
    return *this;
}

// Writes the final delimiter, which ends in two extra dashes, and must do so before the boundary
// is moved out. It can be called only on an rvalue because it empties the builder.
MultipartForm MultipartBuilder::finish() && {
    m_body += fmt::format("--{}--\r\n", m_boundary);
    return MultipartForm{std::move(m_boundary), std::move(m_body)};
}

// ---- transcription ----

qorva_tools::Transcription transcription_from_json(const json& answer) {
    qorva_tools::Transcription transcription;
    transcription.text = string_or_empty(answer, "text");
    if (answer.is_object()) {
        if (auto it = answer.find("segments"); it != answer.end() && it->is_array()) {
            for (const json& element : *it) {
                transcription.segments.push_back(qorva_tools::TranscriptSegment{
                    .text = string_or_empty(element, "text"),
                    .start = seconds_or_zero(element, "start"),
                    .end = seconds_or_zero(element, "end"),
                });
            }
        }
        if (auto it = answer.find("language"); it != answer.end() && it->is_string()) {
            transcription.language = it->get<std::string>();
        }
    }
    return transcription;
}

OpenAiCompatWhisper::OpenAiCompatWhisper(std::string api_key, std::string endpoint,
                                         std::string model, std::string_view provider,
                                         qorva_egress::EgressClient client, SpeechLimits limits)
    : m_api_key(std::move(api_key)), m_endpoint(std::move(endpoint)), m_model(std::move(model)),
      m_provider(provider), m_client(std::move(client)), m_limits(limits) {}

// Builds the form, sends it, then checks in turn the transport, the HTTP status, the JSON and the
// text. The first check that fails decides the message.
std::expected<qorva_tools::Transcription, std::string>
OpenAiCompatWhisper::transcribe(std::string_view mime, std::string_view audio,
                                const std::optional<std::string>& language,
                                const qorva_runtime::CancelToken& cancel) const {
    MultipartBuilder form;
    // The verbose format is requested because the segments and the language are read from the
    // answer as well as the text.
    form.text("model", m_model).text("response_format", "verbose_json");
    // The type goes into a header line of the part, so it is written only if it has the form of a
    // media type. Otherwise the audio is sent with neither a type nor a file name.
    if (is_valid_media_type(mime)) {
        form.file("file", audio, upload_file_name(mime), mime);
    } else {
        form.file("file", audio, std::nullopt, std::nullopt);
    }
    if (language) form.text("language", *language);
    MultipartForm body = std::move(form).finish();

    auto request = m_client.request("POST", m_endpoint);
    request.bearer_auth(m_api_key)
        .header("Content-Type", body.content_type())
        .body(std::move(body.body))
        .total_timeout(m_limits.transcription);
    auto stream = request.send_streaming(cancel);
    if (!stream) {
        return std::unexpected(fmt::format("{} transcription request failed: {}", m_provider,
                                           stream.error().display()));
    }
    std::string text;
    // The body is read before the status is checked because an error status quotes it. If the read
    // fails the text stays empty, and the status is still reported.
    if (auto read = stream->read_to_end(qorva_egress::default_max_body_bytes, cancel)) {
        text = qorva_base::to_utf8_lossy(*read);
    }
    if (!stream->is_success()) {
        return std::unexpected(fmt::format("{} transcription returned HTTP {}: {}", m_provider,
                                           qorva_egress::status_display(stream->status()),
                                           first_chars(text, 400)));
    }
    auto parsed = qorva_json::parse(text);
    if (!parsed) {
        return std::unexpected(fmt::format("{} transcription JSON parse failed: {}", m_provider,
                                           parsed.error().display()));
    }
    auto transcription = transcription_from_json(*parsed);
    // Empty text is treated as a failure even if segments were returned, so a successful result
    // has text in it.
    if (transcription.text.empty()) {
        return std::unexpected(fmt::format("{} transcription returned empty text", m_provider));
    }
    return transcription;
}

// ---- downloads ----

HttpAudioFetcher::HttpAudioFetcher(qorva_egress::EgressClient client, SpeechLimits limits,
                                   std::size_t max_bytes)
    : m_client(std::move(client)), m_limits(limits), m_max_bytes(max_bytes) {}

// Downloads a whole file into memory, bounded by m_max_bytes. A status outside success is reported
// without its body.
std::expected<std::string, std::string>
HttpAudioFetcher::fetch(std::string_view url, const qorva_runtime::CancelToken& cancel) const {
    auto request = m_client.request("GET", std::string(url));
    request.header("User-Agent", "Mozilla/5.0 (compatible; quorvel-core/Transcribe)")
        .total_timeout(m_limits.audio_fetch);
    auto stream = request.send_streaming(cancel);
    if (!stream) return std::unexpected("audio fetch failed: " + stream.error().display());
    if (!stream->is_success()) {
        return std::unexpected("audio fetch returned HTTP " +
                               qorva_egress::status_display(stream->status()));
    }
    const std::string limit_text =
        fmt::format("response body exceeds the limit of {} bytes", m_max_bytes);
    // A declared length over the limit is refused before the body is read. With a limit of 100, a
    // header of 101 fails here and 100 goes on. The header counts only if it is a plain number to
    // its last character: "12a" or a number too large for 64 bits is ignored, and the limit on the
    // read below decides.
    if (auto length = stream->headers().get("Content-Length")) {
        std::uint64_t declared = 0;
        const auto [end, error] =
            std::from_chars(length->data(), length->data() + length->size(), declared);
        if (error == std::errc() && end == length->data() + length->size() && declared > m_max_bytes) {
            return std::unexpected("audio body read failed: " + limit_text);
        }
    }
    auto body = stream->read_to_end(m_max_bytes, cancel);
    if (!body) {
        // Both ways of exceeding the limit give the same message, whether the server declared the
        // size or not.
        if (body.error().kind() == qorva_egress::EgressError::Kind::TooLarge) {
            return std::unexpected("audio body read failed: " + limit_text);
        }
        return std::unexpected("audio body read failed: " + body.error().display());
    }
    return *std::move(body);
}

// ---- selection ----

std::shared_ptr<const qorva_tools::TranscriptionBackend>
select_transcription_backend(const qorva_base::Environment& env, const BackendNetwork& network,
                             const SpeechEndpoints& endpoints, SpeechLimits limits) {
    // The Groq key is tried first, so it wins when both keys are set. A blank value counts as not
    // set. The two services take the same request and differ here in URL path, model and label.
    if (auto key = qorva_base::env_non_blank(env, "GROQ_API_KEY")) {
        QLOG_INFO(log_target, "transcription: using Groq Whisper (GROQ_API_KEY found, free tier)");
        return std::make_shared<OpenAiCompatWhisper>(
            std::move(*key), endpoint_url(endpoints.groq, "/openai/v1/audio/transcriptions"),
            "whisper-large-v3-turbo", "groq", shared_http_client(network), limits);
    }
    if (auto key = qorva_base::env_non_blank(env, "OPENAI_API_KEY")) {
        QLOG_INFO(log_target, "transcription: using OpenAI Whisper (OPENAI_API_KEY found)");
        return std::make_shared<OpenAiCompatWhisper>(
            std::move(*key), endpoint_url(endpoints.openai, "/v1/audio/transcriptions"), "whisper-1",
            "openai", shared_http_client(network), limits);
    }
    // With no key the caller gets a null pointer and must check for it.
    QLOG_WARN(log_target, std::string(qorva_tools::transcription_missing_text));
    return nullptr;
}

} // namespace qorva_agent::backends
