/*
 * Drives a shared voice capture backend from JSON requests. The execute method picks out the
 * action text, makes the matching backend calls and packs the outcome as compact JSON with a
 * success flag. The direct start, stop and cancel actions pass a backend error on to the caller,
 * while toggle_record only logs it and answers that nothing is being recorded.
 */
#include <qorva_tools/speech/voice_mode_tool.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <qorva_base/log.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_json/writer.hpp>

#include <utility>

namespace qorva_tools {
namespace {

using nlohmann::json;

constexpr std::string_view log_target = "qorva_tools::voice_mode";
constexpr std::string_view empty_note = "recording was empty (too short / silent / cancelled)";

// Expects an object, since setting a key on a JSON array or scalar throws.
ToolOutput answer(json value) {
    value["success"] = true;
    return ToolOutput::success(qorva_json::to_compact(value));
}

ToolOutput failure(std::string message) {
    return ToolOutput::error(
        qorva_json::to_compact(json{{"error", std::move(message)}, {"success", false}}));
}

} // namespace

VoiceModeTool::VoiceModeTool(std::shared_ptr<const VoiceMode> voice_mode)
    : CatalogTool(ToolKind::VoiceMode), m_voice(std::move(voice_mode)) {}

json VoiceModeTool::input_schema() const {
    json action{{"type", "string"},
                {"description", "Which voice-mode action to perform."},
                {"enum", {"toggle_record", "start", "stop", "cancel", "status"}}};
    return json{{"type", "object"},
                {"properties", json{{"action", std::move(action)}}},
                {"required", json::array({"action"})}};
}

// The action is matched exactly, without trimming or case folding, so "Start" ends up in the
// unknown action failure at the bottom.
ToolOutput VoiceModeTool::execute(json input) const {
    const json* action_value = nullptr;
    if (input.is_object()) {
        if (auto it = input.find("action"); it != input.end()) action_value = &*it;
    }
    if (action_value == nullptr || !action_value->is_string()) return failure("action is required");
    // This is a reference into input, which execute holds by value, so it stays valid until the
    // method returns.
    const std::string& action = action_value->get_ref<const std::string&>();
    VoiceModeBackend& capture = *m_voice->capture;

    if (action == "status") {
        const bool recording = capture.is_recording();
        const std::int32_t rms = capture.current_rms();
        return answer(json{{"current_rms", rms}, {"is_recording", recording}});
    }
    if (action == "start") {
        if (auto started = capture.start_capture(); !started) {
            return failure(fmt::format("voice_mode start failed: {}", started.error()));
        }
        return answer(json{{"is_recording", true}});
    }
    if (action == "stop") {
        auto stopped = capture.stop_capture();
        if (!stopped) return failure(fmt::format("voice_mode stop failed: {}", stopped.error()));
        // The stop result has two layers: the outer one reports a backend error, the inner one is
        // empty when the stop worked but gave no file. The second case is still a success, with a
        // null wav_path and a note.
        if (!*stopped) {
            return answer(json{{"is_recording", false}, {"note", empty_note}, {"wav_path", nullptr}});
        }
        return answer(json{{"is_recording", false},
                           {"wav_path", qorva_base::to_utf8_lossy((*stopped)->string())}});
    }
    if (action == "cancel") {
        if (auto cancelled = capture.cancel(); !cancelled) {
            return failure(fmt::format("voice_mode cancel failed: {}", cancelled.error()));
        }
        return answer(json{{"is_recording", false}});
    }
    if (action == "toggle_record") {
        // The current state decides the direction. Either way a backend error still yields success
        // with is_recording false, so callers must read that field to learn the outcome.
        if (capture.is_recording()) {
            if (auto stopped = capture.stop_capture(); !stopped) {
                QLOG_WARN(log_target, fmt::format("voice_mode: stop_capture failed: {}", stopped.error()));
            }
            return answer(json{{"is_recording", false}});
        }
        if (auto started = capture.start_capture(); !started) {
            QLOG_WARN(log_target, fmt::format("voice_mode: start_capture failed: {}", started.error()));
            return answer(json{{"is_recording", false}});
        }
        return answer(json{{"is_recording", true}});
    }
    return failure(fmt::format(
        "unknown action '{}' (expected toggle_record / start / stop / cancel / status)", action));
}

} // namespace qorva_tools
