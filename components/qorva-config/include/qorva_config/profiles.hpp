#pragma once
// Named profiles with inheritance through `extends`.
//
//     std::vector<std::string> visited;
//     auto profile = qorva_config::resolve_profile(config.profiles, "fast", visited);
//     if (!profile) fail(profile.error().display());   // "Profile 'fast' not found in config"

#include <qorva_config/sections/providers.hpp>

#include <qorva_base/env.hpp>

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_config {

class ProfileError {
public:
    enum class Kind {
        NotFound, ///< "Profile '<name>' not found in config"
        Cycle,    ///< "Circular profile inheritance detected: <a -> b> -> <name>"
    };
    [[nodiscard]] static ProfileError not_found(std::string_view name);
    [[nodiscard]] static ProfileError cycle(const std::vector<std::string>& visited, std::string_view name);

    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] const std::string& display() const { return m_message; }

private:
    ProfileError(Kind kind, std::string message) : m_kind(kind), m_message(std::move(message)) {}
    Kind m_kind;
    std::string m_message;
};

/// `name` with its `extends` chain followed: each field the profile leaves absent comes from its
/// parent (itself resolved first); lists and `compat` are taken whole. The result has no
/// `extends`. `visited` collects the names entered (start it empty); a name met twice is the
/// cycle error, a missing name (requested or named by `extends`) the not-found error.
[[nodiscard]] std::expected<ProfileConfig, ProfileError>
resolve_profile(const std::map<std::string, ProfileConfig>& profiles, std::string_view name,
                std::vector<std::string>& visited);

/// One row of the profile list.
struct ProfileSummary {
    std::string name;
    std::string provider; ///< empty when the profile sets none
    std::string model;    ///< empty when the profile sets none

    friend bool operator==(const ProfileSummary&, const ProfileSummary&) = default;
};

/// The name and the profile's own provider and model (`extends` not followed).
[[nodiscard]] ProfileSummary profile_summary(std::string_view name, const ProfileConfig& profile);

/// The profiles of the user configuration file (not the project's), sorted by name in byte
/// order. An unreadable file gives none; one that does not parse gives none after the line
/// "Warning: <error>" through `warn` (standard error when empty).
[[nodiscard]] std::vector<ProfileSummary>
list_profiles(const qorva_base::Environment& env = qorva_base::process_environment(),
              const std::function<void(std::string_view)>& warn = {});

} // namespace qorva_config
