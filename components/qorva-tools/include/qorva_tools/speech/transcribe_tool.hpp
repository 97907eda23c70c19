#pragma once
// `transcribe_audio`: speech in a local audio file or at an http/https URL to text, through the
// transcription backend chosen at start-up.
//
//     qorva_tools::TranscriptionTool tool(backend, fetcher);
//     tool.execute({{"audio_path", "/tmp/memo.ogg"}, {"language", "en"}});
//     // {"{\"bytes\":48213,\"language\":\"en\",\"mime\":\"audio/ogg\",\"segments\":[...],
//     //   \"success\":true,\"transcript\":\"...\"}", false}
//
// The format is recognised from the first bytes, never from a file name or a header.

#include <cstdint>
#include <memory>
#include <optional>
#include <qorva_tools/framework/catalog_tool.hpp>
#include <qorva_tools/speech/backends.hpp>
#include <qorva_tools/web/web_tool.hpp>
#include <nlohmann/json.hpp>
#include <string_view>

namespace qorva_tools {

/// The largest and the smallest audio accepted, in bytes.
inline constexpr std::uint64_t max_audio_bytes = 26214400;
inline constexpr std::uint64_t min_audio_bytes = 16;

/// The MIME type of audio starting with `head`: WebM, OGG, FLAC, MP3 (ID3), WAV, MP4, AAC
/// (ADTS), MP3 (frame); nothing when no rule matches.
[[nodiscard]] std::optional<std::string_view> sniff_audio_mime(std::string_view head);

class TranscriptionTool final : public CatalogTool {
public:
    /// `checks`: the resolver and website policy of the URL checks (the production ones by
    /// default).
    TranscriptionTool(std::shared_ptr<const TranscriptionBackend> backend,
                      std::shared_ptr<const AudioFetcher> fetcher, WebUrlChecks checks = {});

    [[nodiscard]] nlohmann::json input_schema() const override;
    [[nodiscard]] ToolOutput execute(nlohmann::json input) const override;
    /// As `execute`; the download and the backend request end when the call is cancelled.
    [[nodiscard]] ToolOutput execute_with_context(nlohmann::json input,
                                                  const ToolContext& context) const override;

private:
    [[nodiscard]] ToolOutput run(const nlohmann::json& input,
                                 const qorva_runtime::CancelToken& cancel) const;

    std::shared_ptr<const TranscriptionBackend> m_backend;
    std::shared_ptr<const AudioFetcher> m_fetcher;
    WebUrlChecks m_checks;
};

} // namespace qorva_tools
