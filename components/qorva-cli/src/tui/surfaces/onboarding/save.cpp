#include <qorva_cli/tui/surfaces/onboarding/save.hpp>

#include <qorva_cli/providers/config_table.hpp>
#include <qorva_cli/providers/known_providers.hpp>
#include <qorva_cli/tui/engine_bridge.hpp>
#include <qorva_cli/tui/surfaces/onboarding/onboarding.hpp>

#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_config/paths.hpp>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <sys/stat.h>

namespace qorva_cli::tui {

std::expected<std::filesystem::path, qorva_base::Error>
write_onboarding_config(const std::vector<OnboardingProviderEntry>& entries, std::optional<std::string_view> user,
                        bool overwrite, const qorva_base::Environment& env) {
    const std::filesystem::path path = qorva_config::user_config_path(env);
    struct stat st{};
    // A file that cannot be examined counts as absent.
    if (!overwrite && ::stat(path.c_str(), &st) == 0)
        return std::unexpected(qorva_base::Error(
            fmt::format("config already exists at {} — edit it directly or via /config", path.string())));
    qorva_json::Value table = qorva_json::Value::object();
    qorva_json::Value defaults = qorva_json::Value::object();
    if (!entries.empty()) {
        defaults["provider"] = entries.front().first;
        if (auto model = provider_default_model(entries.front().first)) defaults["model"] = *model;
    }
    if (user) {
        const std::string_view name = qorva_base::trim(*user);
        if (!name.empty()) defaults["user"] = std::string(name);
    }
    table["default"] = std::move(defaults);
    if (!entries.empty()) {
        qorva_json::Value providers = qorva_json::Value::object();
        for (const auto& [name, key] : entries) providers[name] = qorva_json::Value{{"api_key", key}};
        table["providers"] = std::move(providers);
    }
    if (auto written = providers::write_config_table(table, path); !written) return std::unexpected(written.error());
    return path;
}

void save_onboarding_choices(OnboardingSurface& surface, bool overwrite) {
    std::vector<OnboardingProviderEntry> entries;
    entries.reserve(surface.saved.size());
    for (const SavedKey& key : surface.saved)
        entries.emplace_back(std::string(providers::KNOWN_PROVIDERS.at(key.provider).slug), key.key);
    const std::string_view name = qorva_base::trim(surface.name_input.value());
    const qorva_base::Environment& env =
        surface.services().env != nullptr ? *surface.services().env : qorva_base::process_environment();
    auto written = write_onboarding_config(entries, name.empty() ? std::nullopt : std::optional<std::string_view>(name),
                                           overwrite, env);
    if (written) surface.save_result = SaveResult{false, shorten_home_path(*written, env)};
    else surface.save_result = SaveResult{true, written.error().display_chain()};
}

std::string shorten_home_path(const std::filesystem::path& path, const qorva_base::Environment& env) {
    const std::string shown = qorva_base::to_utf8_lossy(path.string());
    const auto home = env.get("HOME");
    if (!home || home->empty()) return shown;
    const std::string prefix = qorva_base::to_utf8_lossy(*home);
    if (shown.starts_with(prefix)) return "~" + shown.substr(prefix.size());
    return shown;
}

} // namespace qorva_cli::tui
