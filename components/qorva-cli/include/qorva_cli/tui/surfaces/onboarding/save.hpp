#pragma once
// What onboarding writes: the user configuration file with the chosen providers and the name,
// and how the written path is shown.
//
//     auto path = qorva_cli::tui::write_onboarding_config({{"anthropic", key}}, "Ada", false);
//     // [default] model = "claude-sonnet-4-6", provider = "anthropic", user = "Ada"
//     // [providers.anthropic] api_key = "…"           (keys sorted; the file is 0600)
//     show(qorva_cli::tui::shorten_home_path(*path));  // "~/.local/share/quorvel-core/config.toml"

#include <qorva_base/env.hpp>
#include <qorva_base/error.hpp>

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qorva_cli::tui {

class OnboardingSurface;

/// (provider name, API key), in the order the user connected them.
using OnboardingProviderEntry = std::pair<std::string, std::string>;

/// Writes `user_config_path` whole: `[default]` with the first entry's provider (and its default
/// model where one is known) and the trimmed user name when not blank, then one
/// `[providers.<name>]` table with `api_key` per entry (a later entry of a name wins). Replaces
/// an existing file only with `overwrite`; otherwise "config already exists at {path} — edit it
/// directly or via /config". Other errors: "creating config dir {dir}", "writing config to
/// {path}", each with its cause. Written through a temporary file and a rename, mode 0600.
/// `model`, when given, is the first provider's model in place of its default. `base_urls`
/// (provider name → endpoint) go in as `base_url` beside the keys of those providers, so that a
/// key checked at an endpoint the command line named is used there on the next plain start.
[[nodiscard]] std::expected<std::filesystem::path, qorva_base::Error>
write_onboarding_config(const std::vector<OnboardingProviderEntry>& entries, std::optional<std::string_view> user,
                        bool overwrite, const qorva_base::Environment& env = qorva_base::process_environment(),
                        std::optional<std::string> model = std::nullopt,
                        const std::map<std::string, std::string>& base_urls = {});

/// Writes the wizard's saved keys and trimmed name (none when blank) and keeps the outcome as
/// its `save_result`: the written path shortened for display, or the error with its causes.
void save_onboarding_choices(OnboardingSurface& surface, bool overwrite);

/// The path as text with a leading HOME written as "~" (a plain text prefix); unchanged when
/// HOME is unset or empty.
[[nodiscard]] std::string shorten_home_path(const std::filesystem::path& path,
                                            const qorva_base::Environment& env = qorva_base::process_environment());

} // namespace qorva_cli::tui
