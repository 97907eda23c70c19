#pragma once
// The settings' tools and providers page: every tool and provider that needs a credential or a
// device, whether it is usable now, and a popup that stores one credential in ~/.quorvel/.env.
//
//     for (const auto& row : qorva_cli::tui::tool_provider_rows())
//         show(row.name, tool_row_label(tool_row_status(row, services)));
//     auto entry = qorva_cli::tui::open_credential_entry(2);      // vision_analyze
//     bool stored = qorva_cli::tui::store_credential(*entry, services);  // ANTHROPIC_API_KEY
//
// The popup never shows the typed text: one "*" per byte of it.

#include <qorva_cli/tui/render/theme.hpp>

#include <qorva_base/env.hpp>
#include <qorva_term/buffer/terminal.hpp>
#include <qorva_term/widgets/widgets.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_cli::tui {

struct ToolProviderRow {
    std::string_view name;
    std::string_view group;
    std::string_view description;
    std::vector<std::string_view> env_vars;
    std::string_view key_page;
    bool unavailable = false;
};

/// The twenty-three rows, in page order.
[[nodiscard]] const std::vector<ToolProviderRow>& tool_provider_rows();

enum class ToolRowStatus : std::uint8_t {
    Connected, NotConfigured, OauthConnected, OauthExpired, DeviceNotProbed, NotYetAvailable,
};
/// "✓ connected", "⚠ not configured", "✓ oauth connected", "⚠ oauth token expired",
/// "· device not probed", "· not yet available".
[[nodiscard]] std::string_view tool_row_label(ToolRowStatus status);
[[nodiscard]] Colour tool_row_colour(ToolRowStatus status, const Theme& theme);

/// Where the page and the popup look; the defaults read the process.
struct CredentialServices {
    const qorva_base::Environment* env = nullptr;
    /// The user's home (profile) folder; nothing when it cannot be found.
    std::function<std::optional<std::filesystem::path>()> home_dir;
    /// Whole seconds since 1970 (0 before it).
    std::function<std::int64_t()> now_unix_secs;

    [[nodiscard]] const qorva_base::Environment& environment() const {
        return env != nullptr ? *env : qorva_base::process_environment();
    }
    [[nodiscard]] static CredentialServices real();
};

/// The row's status now: the environment (every variable for "homeassistant", one for the
/// others), the Google Meet token file, or fixed for the voice and unavailable rows.
[[nodiscard]] ToolRowStatus tool_row_status(const ToolProviderRow& row, const CredentialServices& services);

/// The open credential popup.
struct CredentialEntry {
    qorva_term::TextInput input;
    std::string message;
    std::size_t row = 0;
    std::size_t variable = 0;
    bool ok = false;
};

/// The popup for row `row`; nothing for the voice row and unavailable rows.
[[nodiscard]] std::optional<CredentialEntry> open_credential_entry(std::size_t row);

/// Stores the typed text (unchanged) as the entry's variable in <home>/.quorvel/.env and sets
/// the entry's message; true when it was stored.
bool store_credential(CredentialEntry& entry, const CredentialServices& services);

/// The page inside the shared panel ("Settings · Tools & Providers").
void draw_tools_page(qorva_term::Buffer& buf, qorva_term::Rect area, std::size_t selected,
                     const CredentialServices& services, const Theme& theme);
/// The popup over the page, centred in `body`.
void draw_credential_popup(qorva_term::Buffer& buf, qorva_term::Rect body, const CredentialEntry& entry,
                           const Theme& theme);

} // namespace qorva_cli::tui
