/*
 * Connects a session to its user models and its template router. The session's own backend is
 * chosen once, and its context block is read at the same time. A plugin's Honcho client takes a
 * longer path: the builder installed by set_honcho_builder creates it with an empty plugin name,
 * the plugin system keeps it in an entry, and plugin_user_models later fills in the name and
 * returns the same object under its second interface. The builder must therefore be installed
 * before plugins are applied, and the entries collected before plugin_user_models runs.
 */
#include "learning_step.hpp"

#include <qorva_agent/orchestration/thompson_router.hpp>
#include <qorva_agent/user_model/context_block.hpp>
#include <qorva_base/log.hpp>
#include <qorva_agent/bootstrap/bootstrap.hpp>
#include <qorva_honcho_adapter/selection.hpp>
#include <quorvel_honcho/api.hpp>

namespace qorva_agent::bootstrap {

namespace qe = qorva_agent::engine;

namespace {

/// A plugin's Honcho client: the plugin system holds it as its backend, the session end teaches
/// it the inferred preferences.
class PluginHonchoModel final : public qorva_agent::plugins::PluginUserModelBackend, public qe::PluginUserModel {
public:
    PluginHonchoModel(std::string plugin, std::string name, quorvel_honcho::SharedHonchoClient client)
        : m_plugin(std::move(plugin)), m_name(std::move(name)), m_client(std::move(client)) {}

    void set_plugin_name(std::string plugin) { m_plugin = std::move(plugin); }
    [[nodiscard]] std::string plugin_name() const override { return m_plugin; }
    [[nodiscard]] std::string name() const override { return m_name; }
    [[nodiscard]] std::expected<void, std::string> learn_preference(std::string_view user, std::string_view key,
                                                                    std::string_view value) override {
        auto learned = m_client->learn_preference(user, key, value);
        // Callers get the error as display text, so they need not know the client's own error
        // type.
        if (!learned) return std::unexpected(learned.error().display());
        return {};
    }

private:
    std::string m_plugin;
    std::string m_name;
    quorvel_honcho::SharedHonchoClient m_client;
};

} // namespace

SessionUserModel choose_session_user_model(bool memory_wired, const std::filesystem::path& working_dir,
                                           const qorva_base::Environment& env) {
    SessionUserModel chosen;
    if (!memory_wired) return chosen;
    chosen.backend = qorva_honcho_adapter::choose_user_model_backend(working_dir, env);
    if (!chosen.backend) return chosen;
    // A backend that yields no block stays chosen; context_block is then just empty.
    if (auto block = qorva_agent::user_model::user_context_block_of(*chosen.backend, "default"))
        chosen.context_block = std::move(*block);
    return chosen;
}

std::shared_ptr<qorva_agent::orchestration::TemplateRouter> make_template_router() {
    auto router = std::make_shared<qorva_agent::orchestration::ThompsonTemplateRouter>();
    QLOG_DEBUG(kBootstrapLogTarget, "F-024: TemplateRouter installed (Thompson-sampled orchestration active)");
    return router;
}

void set_honcho_builder(qorva_agent::plugins::ContributionBuilders& builders) {
    builders.honcho = [](const qorva_plugin_api::UserModelEntry& entry)
        -> std::expected<std::shared_ptr<qorva_agent::plugins::PluginUserModelBackend>, std::string> {
        auto client = quorvel_honcho::new_live_client(entry.base_url, entry.api_key_env);
        if (!client) return std::unexpected(client.error().display());
        // The plugin's name is filled in when the entry is handed to the session end.
        return std::make_shared<PluginHonchoModel>("", entry.name, std::move(*client));
    };
}

std::vector<std::shared_ptr<qe::PluginUserModel>>
plugin_user_models(const std::vector<qorva_agent::plugins::UserModelBackendEntry>& entries) {
    std::vector<std::shared_ptr<qe::PluginUserModel>> out;
    for (const auto& entry : entries) {
        // The cast shares ownership with the entry and gives null for a backend of another class,
        // so the result can be shorter than `entries`.
        auto model = std::dynamic_pointer_cast<PluginHonchoModel>(entry.backend);
        if (!model) continue;
        // This renames the shared object itself, so the plugin system's pointer sees the new name
        // too.
        model->set_plugin_name(entry.plugin);
        out.push_back(std::move(model));
    }
    return out;
}

} // namespace qorva_agent::bootstrap
