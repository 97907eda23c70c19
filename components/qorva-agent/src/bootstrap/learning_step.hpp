#pragma once
// The bootstrap's learning parts: the user model with the user-context block of the system
// prompt, the template router, and the plugins' Honcho user models for the session end.

#include <qorva_agent/engine/engine.hpp>
#include <qorva_agent/engine/session_end.hpp>
#include <qorva_agent/orchestration/template_routing.hpp>
#include <qorva_agent/plugins/apply.hpp>

#include <filesystem>
#include <memory>
#include <string>

namespace qorva_agent::bootstrap {

/// The session's user model: the chosen backend and the user-context block of "default" that
/// ends the system prompt.
struct SessionUserModel {
    std::shared_ptr<const qorva_agent::engine::UserModelBackend> backend;
    std::string context_block;
};

/// With memory wired: chooses the user-model backend and reads the block of "default" from it.
/// Without: nothing.
[[nodiscard]] SessionUserModel choose_session_user_model(bool memory_wired, const std::filesystem::path& working_dir,
                                                         const qorva_base::Environment& env);

/// The Thompson-sampling template router, logged as installed.
[[nodiscard]] std::shared_ptr<qorva_agent::orchestration::TemplateRouter> make_template_router();

/// Builds a live Honcho client for a plugin's user-model registration.
void set_honcho_builder(qorva_agent::plugins::ContributionBuilders& builders);

/// The plugins' Honcho clients, in registration order, for the session end.
[[nodiscard]] std::vector<std::shared_ptr<qorva_agent::engine::PluginUserModel>>
plugin_user_models(const std::vector<qorva_agent::plugins::UserModelBackendEntry>& entries);

} // namespace qorva_agent::bootstrap
