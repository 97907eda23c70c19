/*
 * Persists the choices made in the onboarding wizard to the user's config file.
 * save_onboarding_choices flattens the surface's saved keys into provider entries plus a map of
 * endpoints, and write_onboarding_config turns those into either targeted edits of a file that
 * exists or a whole new table. The order of the entries matters, since the first one becomes the
 * default provider. Errors travel back as values and end up as text in the surface's save_result,
 * which the ready card shows.
 */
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

#include <map>

namespace qorva_cli::tui {

// Returns the path written, or the error of the check or write that failed. `overwrite` permits
// touching a file that exists, yet even then the file is edited and not replaced. A model passed
// without entries is ignored by both branches.
std::expected<std::filesystem::path, qorva_base::Error>
write_onboarding_config(const std::vector<OnboardingProviderEntry>& entries, std::optional<std::string_view> user,
                        bool overwrite, const qorva_base::Environment& env, std::optional<std::string> model,
                        const std::map<std::string, std::string>& base_urls) {
    const std::filesystem::path path = qorva_config::user_config_path(env);
    struct stat st{};
    // A file that cannot be examined counts as absent.
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (!overwrite && exists)
        return std::unexpected(qorva_base::Error(
            fmt::format("config already exists at {} — edit it directly or via /config", path.string())));
    // An explicit model wins; otherwise the first provider's default is used. If it has none,
    // model stays empty and neither branch below sets one.
    if (!model && !entries.empty()) {
        if (auto known = provider_default_model(entries.front().first)) model = std::string(*known);
    }
    if (exists) {
        // The user's own file: the wizard's choices are set where they stand, and every other
        // line (comments, other providers, other settings) stays.
        // New keys go in the order a new file has them: byte order, the last key of a name winning.
        std::vector<qorva_config::TomlEdit> edits;
        if (!entries.empty()) {
            if (model) edits.push_back(qorva_config::TomlEdit::set({"default"}, "model", *model));
            edits.push_back(qorva_config::TomlEdit::set({"default"}, "provider", entries.front().first));
        }
        if (user) {
            const std::string_view name = qorva_base::trim(*user);
            if (!name.empty()) edits.push_back(qorva_config::TomlEdit::set({"default"}, "user", std::string(name)));
        }
        // With b=k1, a=k2, b=k3 the map yields a=k2, then b=k3, while the default provider set
        // above is still b, the first entry.
        std::map<std::string, std::string> keys;
        for (const auto& [name, key] : entries) keys[name] = key;
        for (const auto& [name, key] : keys) {
            edits.push_back(qorva_config::TomlEdit::set({"providers", name}, "api_key", key));
            if (auto base = base_urls.find(name); base != base_urls.end())
                edits.push_back(qorva_config::TomlEdit::set({"providers", name}, "base_url", base->second));
        }
        if (auto written = providers::edit_config_file(path, edits); !written) return std::unexpected(written.error());
        return path;
    }
    qorva_json::Value table = qorva_json::Value::object();
    qorva_json::Value defaults = qorva_json::Value::object();
    if (!entries.empty()) {
        defaults["provider"] = entries.front().first;
        if (model) defaults["model"] = *model;
    }
    if (user) {
        const std::string_view name = qorva_base::trim(*user);
        if (!name.empty()) defaults["user"] = std::string(name);
    }
    table["default"] = std::move(defaults);
    if (!entries.empty()) {
        qorva_json::Value providers = qorva_json::Value::object();
        for (const auto& [name, key] : entries) {
            qorva_json::Value table_of_provider{{"api_key", key}};
            if (auto base = base_urls.find(name); base != base_urls.end()) table_of_provider["base_url"] = base->second;
            // Assigning the whole object makes a repeated provider replace its earlier entry, the
            // same outcome as the map in the edit branch.
            providers[name] = std::move(table_of_provider);
        }
        table["providers"] = std::move(providers);
    }
    if (auto written = providers::write_config_table(table, path); !written) return std::unexpected(written.error());
    return path;
}

void save_onboarding_choices(OnboardingSurface& surface, bool overwrite) {
    std::vector<OnboardingProviderEntry> entries;
    std::map<std::string, std::string> base_urls;
    entries.reserve(surface.saved.size());
    for (const SavedKey& key : surface.saved) {
        std::string slug(providers::known_provider(key.provider).slug);
        // The later key of a provider wins, and its endpoint (or none) with it.
        if (key.base_url) base_urls[slug] = *key.base_url;
        else base_urls.erase(slug);
        // Repeated providers stay in the list here; the writer collapses them. The slug is moved
        // last because the map above needs it first.
        entries.emplace_back(std::move(slug), key.key);
    }
    const std::string_view name = qorva_base::trim(surface.name_input.value());
    const qorva_base::Environment& env =
        surface.services().env != nullptr ? *surface.services().env : qorva_base::process_environment();
    auto written = write_onboarding_config(entries, name.empty() ? std::nullopt : std::optional<std::string_view>(name),
                                           overwrite, env, std::nullopt, base_urls);
    if (written) surface.save_result = SaveResult{false, shorten_home_path(*written, env)};
    else surface.save_result = SaveResult{true, written.error().display_chain()};
}

// With HOME at /home/u, /home/u/x.toml becomes ~/x.toml. Both sides take the same lossy UTF-8
// conversion, so equal bytes still compare equal as a prefix.
std::string shorten_home_path(const std::filesystem::path& path, const qorva_base::Environment& env) {
    const std::string shown = qorva_base::to_utf8_lossy(path.string());
    const auto home = env.get("HOME");
    // Every string starts with the empty string, so without this test an empty HOME would put ~
    // before the full path.
    if (!home || home->empty()) return shown;
    const std::string prefix = qorva_base::to_utf8_lossy(*home);
    if (shown.starts_with(prefix)) return "~" + shown.substr(prefix.size());
    return shown;
}

} // namespace qorva_cli::tui
