/*
 * Flattens a named profile into one set of settings by following its `extends` chain, and lists
 * the profiles of the user's config. Resolution first recurses to the end of the chain, then lays
 * the values each child sets over its parent's result on the way back. One `visited` list runs
 * through the whole recursion and feeds the error text for a loop.
 */
#include <qorva_config/profiles.hpp>

#include <qorva_config/loader.hpp>
#include <qorva_config/paths.hpp>

#include <algorithm>

namespace qorva_config {

ProfileError ProfileError::not_found(std::string_view name) {
    return ProfileError(Kind::NotFound, "Profile '" + std::string(name) + "' not found in config");
}

ProfileError ProfileError::cycle(const std::vector<std::string>& visited, std::string_view name) {
    std::string chain;
    for (std::size_t i = 0; i < visited.size(); ++i) {
        if (i > 0) chain += " -> ";
        chain += visited[i];
    }
    return ProfileError(Kind::Cycle, "Circular profile inheritance detected: " + chain + " -> " + std::string(name));
}

std::expected<ProfileConfig, ProfileError> resolve_profile(const std::map<std::string, ProfileConfig>& profiles,
                                                           std::string_view name, std::vector<std::string>& visited) {
    // Checked before the name is added, or a profile would count as its own ancestor. With a
    // extending b and b extending a, the third call finds a in [a, b] and reports "a -> b -> a".
    // Names stay in the list on return, so a new resolution needs an empty one.
    if (std::find(visited.begin(), visited.end(), name) != visited.end()) {
        return std::unexpected(ProfileError::cycle(visited, name));
    }
    visited.emplace_back(name);
    auto entry = profiles.find(std::string(name));
    if (entry == profiles.end()) return std::unexpected(ProfileError::not_found(name));
    ProfileConfig child = entry->second;
    if (!child.extends) return child;

    auto parent = resolve_profile(profiles, *child.extends, visited);
    if (!parent) return std::unexpected(std::move(parent.error()));
    ProfileConfig merged = std::move(*parent);
    auto take = [](auto& target, auto& value) {
        // A set child value replaces the parent's whole, `mcp_servers` included. A field with no
        // `take` line below would keep the parent's value and lose the child's.
        if (value) target = std::move(value);
    };
    take(merged.provider, child.provider);
    take(merged.model, child.model);
    take(merged.api_key, child.api_key);
    take(merged.base_url, child.base_url);
    take(merged.max_tokens, child.max_tokens);
    take(merged.max_turns, child.max_turns);
    take(merged.mcp_servers, child.mcp_servers);
    take(merged.compat, child.compat);
    merged.extends.reset();
    return merged;
}

ProfileSummary profile_summary(std::string_view name, const ProfileConfig& profile) {
    // `extends` is not followed here: an unset provider or model becomes an empty string.
    return ProfileSummary{std::string(name), profile.provider.value_or(""), profile.model.value_or("")};
}

std::vector<ProfileSummary> list_profiles(const qorva_base::Environment& env,
                                          const std::function<void(std::string_view)>& warn) {
    Config config = load_user_config(user_config_path(env), warn);
    std::vector<ProfileSummary> rows;
    for (const auto& [name, profile] : config.profiles) rows.push_back(profile_summary(name, profile));
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return rows;
}

} // namespace qorva_config
