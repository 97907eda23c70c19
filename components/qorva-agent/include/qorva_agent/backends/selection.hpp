#pragma once
// The tool backends chosen at start-up, as one call that every engine build makes: each tool
// whose backend depends on the environment gets its factory here, and the registry's fixed
// order (see `qorva_tools::register_builtin_tools`) decides when each selector runs and logs.
// Families without a backend in this build have no factory, so their tools stay unregistered.
//
//     auto probe = std::make_shared<qorva_agent::backends::AudioInputProbe>();
//     environment.audio_input_available = [probe] { return probe->state() != nullptr; };
//     qorva_agent::backends::set_backend_tool_factories(factories, {.audio_input = probe});

#include <memory>
#include <qorva_agent/backends/google_meet.hpp>
#include <qorva_agent/backends/image_gen.hpp>
#include <qorva_agent/backends/media_tools.hpp>
#include <qorva_agent/backends/http_services.hpp>
#include <qorva_agent/backends/shared_client.hpp>
#include <qorva_agent/backends/video.hpp>
#include <qorva_agent/backends/vision.hpp>
#include <qorva_agent/backends/voice_mode.hpp>
#include <qorva_agent/backends/web_search.hpp>
#include <qorva_tools/self_status/status_tools.hpp>
#include <qorva_tools/framework/tool_sets.hpp>

namespace qorva_agent::backends {

struct BackendSelection {
    BackendNetwork network;
    WebSearchEndpoints web;
    SpeechEndpoints speech;
    SpeechLimits speech_limits;
    /// The start-up probe of the microphone, shared with the tool environment.
    std::shared_ptr<AudioInputProbe> audio_input;
    /// The Anthropic and Gemini vision origins (OpenAI's is `speech.openai`).
    VisionEndpoints vision = {};
    /// The fal, Gemini, Hugging Face and Pollinations image origins and the call limits.
    ImageGenEndpoints image_gen = {};
    VideoLimits video = {};
    /// The code-host, issue-tracker, notes and Discord roots.
    ServiceEndpoints services = {};
    /// Google's sign-in, token and Meet API origins of the meeting tools.
    GoogleMeetEndpoints meet = {};
    /// The backend of the two self-inspection tools; null: they are not offered.
    std::shared_ptr<const qorva_tools::IntrospectionBackend> introspection = nullptr;
    /// Whether the video tool's factory asks ffmpeg itself or leaves that to the caller.
    FfmpegCheck video_ffmpeg_check = FfmpegCheck::AtBuild;
};

/// Sets the factories of the web, speech, voice, vision, image, video, cron, service, meeting
/// and self-inspection tools, and of the Spotify and Yuanbao tools over their unwired seams
/// (never offered).
void set_backend_tool_factories(qorva_tools::ToolFactories& factories, BackendSelection selection);

} // namespace qorva_agent::backends
