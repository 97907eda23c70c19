#pragma once
// The bootstrap's learning parts: the user model with the user-context block of the system
// prompt, the template router, and the plugins' Honcho user models for the session end.

#include <qorva_agent/engine/engine.hpp>
#include <qorva_agent/engine/session_end.hpp>
#include <qorva_agent/orchestration/template_routing.hpp>
#include <qorva_agent/plugins/apply.hpp>

#include <filesystem>
#include <memory>

namespace qorva_agent::bootstrap {

/// With memory wired: chooses the user-model backend, installs it in the engine and appends the
/// user-context block of "default" to the engine's system prompt. Without: nothing.
void install_user_model(qorva_agent::engine::Engine& engine, bool memory_wired, const std::filesystem::path& working_dir);

/// The Thompson-sampling template router, logged as installed.
[[nodiscard]] std::shared_ptr<qorva_agent::orchestration::TemplateRouter> make_template_router();

/// Builds a live Honcho client for a plugin's user-model registration.
void set_honcho_builder(qorva_agent::plugins::ContributionBuilders& builders);

/// The plugins' Honcho clients, in registration order, for the session end.
[[nodiscard]] std::vector<std::shared_ptr<qorva_agent::engine::PluginUserModel>>
plugin_user_models(const std::vector<qorva_agent::plugins::UserModelBackendEntry>& entries);

} // namespace qorva_agent::bootstrap
