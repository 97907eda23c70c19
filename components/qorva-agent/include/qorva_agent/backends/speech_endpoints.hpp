#pragma once
// The origins of the speech and transcription services and the time limits of their calls.
// Production uses the defaults; tests point the origins at loopback servers and shorten the
// limits.
//
//     SpeechEndpoints endpoints{.openai = server.url()};   // all four OpenAI paths go there

#include <chrono>
#include <string>

namespace qorva_agent::backends {

struct SpeechEndpoints {
    /// The OpenAI API: /v1/audio/speech and /v1/audio/transcriptions below it.
    std::string openai = "https://api.openai.com";
    /// Groq's API: /openai/v1/audio/transcriptions below it.
    std::string groq = "https://api.groq.com";
    /// ElevenLabs: /v1/text-to-speech/<voice> below it.
    std::string elevenlabs = "https://api.elevenlabs.io";
};

struct SpeechLimits {
    /// One speech request, from connecting until the whole audio body is read.
    std::chrono::milliseconds tts_request{45000};
    /// A whole synthesis, the request included.
    std::chrono::milliseconds tts_pipeline{60000};
    /// One transcription request.
    std::chrono::milliseconds transcription{120000};
    /// One audio download.
    std::chrono::milliseconds audio_fetch{30000};
};

} // namespace qorva_agent::backends
