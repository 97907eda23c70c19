#pragma once
// `text_to_speech`: text to an audio file (MP3, WAV or Opus in OGG) through the speech backend
// chosen at start-up, whatever provider the call names.
//
//     qorva_tools::TextToSpeechTool tool(backend);
//     tool.execute({{"text", "Hello"}, {"format", "opus"}});
//     // {"{\"bytes_written\":5120,\"file_path\":\"/tmp/tts_edge.ogg\",\"format\":\"ogg\",
//     //   \"provider\":\"openai\",\"success\":true,\"voice_compatible\":true}", false}

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <qorva_tools/framework/catalog_tool.hpp>
#include <qorva_tools/framework/path_guard.hpp>
#include <qorva_tools/speech/backends.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace qorva_tools {

/// At most this many characters of a text are spoken.
inline constexpr std::size_t tts_max_chars = 4000;

/// Trimmed, ASCII lower-cased: the named provider; every other text (also "edge", "") edge.
[[nodiscard]] TtsProvider parse_tts_provider(std::string_view text);
/// Trimmed, ASCII lower-cased: "mp3", "wav", "opus" or "ogg"; anything else fails with
/// "Unsupported TTS format '…'. Supported: mp3, wav, opus, ogg" around the text as given.
[[nodiscard]] std::expected<AudioFormat, std::string> parse_tts_format(std::string_view text);

class TextToSpeechTool final : public CatalogTool {
public:
    /// `output_dir`: where files without an explicit path go; empty: the temporary directory.
    /// `home`: what "~" stands for; absent: the user's home directory. `guard`: the write guard
    /// every output path passes (the speech output folders are the tool's own); null: the
    /// default one.
    explicit TextToSpeechTool(std::shared_ptr<const TtsBackend> backend,
                              std::filesystem::path output_dir = {},
                              std::optional<std::filesystem::path> home = std::nullopt,
                              std::shared_ptr<const PathGuard> guard = nullptr);

    [[nodiscard]] nlohmann::json input_schema() const override;
    [[nodiscard]] ToolOutput execute(nlohmann::json input) const override;
    [[nodiscard]] ToolOutput execute_with_context(nlohmann::json input,
                                                  const ToolContext& context) const override;
    /// "text_to_speech: provider=… chars=…".
    [[nodiscard]] std::string tool_call_summary(const nlohmann::json& input) const override;

private:
    [[nodiscard]] ToolOutput run(const nlohmann::json& input, const qorva_runtime::CancelToken& cancel,
                                 bool asked) const;
    [[nodiscard]] std::filesystem::path output_path(const nlohmann::json& input,
                                                    TtsProvider provider,
                                                    AudioFormat format) const;

    std::shared_ptr<const TtsBackend> m_backend;
    std::filesystem::path m_output_dir;
    std::optional<std::filesystem::path> m_home;
    std::shared_ptr<const PathGuard> m_guard;
};

} // namespace qorva_tools
