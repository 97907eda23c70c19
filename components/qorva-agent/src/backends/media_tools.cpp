/*
 * Registers factories for three speech tools: transcription, text to speech and voice mode. The
 * three lambdas share one constant copy of the options and run later, when a tool is built. Each
 * picks its backend from the build context's environment and returns null when there is none, so
 * the tool is left out instead of failing when it is called.
 */
#include <qorva_agent/backends/media_tools.hpp>

#include <qorva_agent/backends/transcription.hpp>
#include <qorva_agent/backends/tts.hpp>
#include <qorva_tools/speech/transcribe_tool.hpp>
#include <qorva_tools/speech/tts_tool.hpp>
#include <qorva_tools/speech/voice_mode_tool.hpp>
#include <utility>

namespace qorva_agent::backends {
namespace {

// Returns a reference and not a copy, so the result is valid only as long as the context's
// variables are. The process environment is used when the context has none.
const qorva_base::Environment& environment_of(const qorva_tools::ToolBuildContext& context) {
    return context.environment.variables != nullptr ? *context.environment.variables
                                                    : qorva_base::process_environment();
}

} // namespace

void set_media_tool_factories(qorva_tools::ToolFactories& factories,
                              std::shared_ptr<AudioInputProbe> probe, MediaToolOptions options) {
    auto shared = std::make_shared<const MediaToolOptions>(std::move(options));
    factories.set(qorva_tools::ToolKind::TranscribeAudio,
                  [shared](const qorva_tools::ToolBuildContext& context)
                      -> std::unique_ptr<qorva_tools::Tool> {
                      auto backend = select_transcription_backend(
                          environment_of(context), shared->network, shared->endpoints, shared->limits);
                      if (!backend) return nullptr;
                      // Made after the backend check, so no client is requested for a tool that
                      // will not exist.
                      auto fetcher = std::make_shared<HttpAudioFetcher>(
                          shared_http_client(shared->network), shared->limits);
                      return std::make_unique<qorva_tools::TranscriptionTool>(
                          std::move(backend), std::move(fetcher), shared->url_checks);
                  });
    factories.set(qorva_tools::ToolKind::TextToSpeech,
                  [shared](const qorva_tools::ToolBuildContext& context)
                      -> std::unique_ptr<qorva_tools::Tool> {
                      const auto& env = environment_of(context);
                      auto backend = select_tts_backend(env, shared->network, shared->endpoints,
                                                        shared->limits);
                      if (!backend) return nullptr;
                      return std::make_unique<qorva_tools::TextToSpeechTool>(
                          std::move(backend), std::filesystem::path(),
                          default_tts_output_rules(env).home);
                  });
    // The probe is moved into this last lambda, so code added after this call cannot use it.
    factories.set(qorva_tools::ToolKind::VoiceMode,
                  [shared, probe = std::move(probe)](const qorva_tools::ToolBuildContext& context)
                      -> std::unique_ptr<qorva_tools::Tool> {
                      // Must come before *probe below. Without a probe voice mode is left out,
                      // whatever the environment offers.
                      if (!probe) return nullptr;
                      auto voice = wire_voice_mode_backend(*probe, environment_of(context),
                                                           shared->network, shared->endpoints,
                                                           shared->limits);
                      if (!voice) return nullptr;
                      return std::make_unique<qorva_tools::VoiceModeTool>(std::move(voice));
                  });
}

} // namespace qorva_agent::backends
