/*
 * Hands the parts of one BackendSelection to the functions that register tool factories, so that
 * tools built later use the chosen network, endpoints and limits. The selection arrives by value
 * and is consumed on the way: a part is moved out only when no later call reads it. Tools without
 * a wired backend are still registered, with a state that says they are not configured.
 */
#include <qorva_agent/backends/selection.hpp>

#include <qorva_agent/backends/cron.hpp>
#include <qorva_agent/backends/service_tools.hpp>
#include <qorva_agent/backends/homeassistant.hpp>
#include <qorva_agent/backends/postgres_schema.hpp>
#include <qorva_agent/backends/self_status.hpp>
#include <qorva_agent/backends/web_tools.hpp>
#include <qorva_tools/spotify/spotify_tools.hpp>
#include <qorva_tools/yuanbao/yuanbao_tool.hpp>
#include <utility>

namespace qorva_agent::backends {

void set_backend_tool_factories(qorva_tools::ToolFactories& factories, BackendSelection selection) {
    set_web_tool_factories(factories, selection.network, selection.web);
    set_media_tool_factories(factories, std::move(selection.audio_input),
                             MediaToolOptions{.network = selection.network,
                                              .endpoints = selection.speech,
                                              .limits = selection.speech_limits,
                                              .url_checks = {}});
    set_image_gen_tool_factory(factories, selection.network, std::move(selection.image_gen),
                               selection.speech.openai);
    // The vision settings are passed without a move because the next call takes them for good.
    // Swapping the two calls would leave this one with a moved-from value. The OpenAI speech
    // endpoint is read by several calls and so is not moved at all.
    set_video_tool_factory(factories, selection.network, selection.vision, selection.speech.openai,
                           selection.video, selection.video_ffmpeg_check);
    set_vision_tool_factory(factories, selection.network, std::move(selection.vision),
                            selection.speech.openai);
    set_cron_tool_factory(factories);
    set_service_tool_factories(factories, selection.network, std::move(selection.services));
    set_home_assistant_tool_factory(factories, selection.network);
    set_postgres_schema_tool_factory(factories);
    // Meetings (wire_google_meet_backend), self-inspection, and the two service seams that this
    // program never wires: their tools are offered unconfigured, so the registry drops them.
    set_google_meet_tool_factories(factories, {.network = selection.network,
                                               .endpoints = std::move(selection.meet),
                                               .stage_timeout = std::chrono::seconds(20),
                                               .clock = nullptr});
    // Without an introspection source the two self-inspection factories are not set here, so the
    // registry keeps whatever it held for those kinds.
    if (selection.introspection) {
        set_introspection_tool_factories(factories, std::move(selection.introspection));
    }
    // The backend object is a stand-alone placeholder, and the NotConfigured state goes with it.
    qorva_tools::set_spotify_tool_factories(factories, std::make_shared<qorva_tools::UnconfiguredSpotifyBackend>(),
                                            qorva_tools::BackendState::NotConfigured);
    qorva_tools::set_yuanbao_tool_factory(factories, std::make_shared<qorva_tools::DisconnectedYuanbaoAdapter>(),
                                          qorva_tools::BackendState::NotConfigured);
}

} // namespace qorva_agent::backends
