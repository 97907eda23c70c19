#pragma once
// `voice_mode`: records from the microphone (start, stop with the WAV file's path, cancel,
// toggle) and reports whether a recording runs and how loud it is. It never transcribes: the
// path is meant for `transcribe_audio`.
//
//     qorva_tools::VoiceModeTool tool(voice_mode);
//     tool.execute({{"action", "start"}});   // {"{\"is_recording\":true,\"success\":true}", false}
//     tool.execute({{"action", "stop"}});    // {..."wav_path":"/tmp/quorvel-voice-….wav"}

#include <memory>
#include <qorva_tools/framework/catalog_tool.hpp>
#include <qorva_tools/speech/backends.hpp>
#include <nlohmann/json.hpp>

namespace qorva_tools {

class VoiceModeTool final : public CatalogTool {
public:
    explicit VoiceModeTool(std::shared_ptr<const VoiceMode> voice_mode);

    [[nodiscard]] nlohmann::json input_schema() const override;
    [[nodiscard]] ToolOutput execute(nlohmann::json input) const override;

private:
    std::shared_ptr<const VoiceMode> m_voice;
};

} // namespace qorva_tools
