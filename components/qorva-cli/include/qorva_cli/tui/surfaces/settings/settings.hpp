#pragma once
// The settings surface: how the agent is set up, with the five settings that decide how it acts
// (approval mode, plan first, the turn limit, compaction, long-term memory), the provider
// tuning fields and the credential status of every tool and provider.
//
//     auto settings = std::make_unique<qorva_cli::tui::ConfigSurface>();
//     settings->on_enter(app);                    // loads the values from app.status
//     settings->handle_key(Key{KeyCode::Enter}, app);
//
// Every key works on a working copy (`current`); Enter in a choice popup writes the whole copy
// into the user config.toml and asks the dispatcher (`App::rebind_requested`) to rebind the live
// engine from the saved configuration on its next tick.

#include <qorva_cli/tui/surfaces/settings/tools.hpp>
#include <qorva_cli/tui/surfaces/surface.hpp>

#include <qorva_config/sections/compact.hpp>
#include <qorva_config/sections/default.hpp>
#include <qorva_term/widgets/widgets.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace qorva_cli::tui {

/// The values the settings surface shows and changes.
struct SettingsValues {
    std::string provider = "not connected";
    std::string model = "—";
    std::uint32_t max_turns = 25;
    bool has_provider = false;
    bool plan_first = false;
    bool long_term_memory = false;
    qorva_config::ApprovalMode approval = qorva_config::ApprovalMode::Default;
    qorva_config::CompactionMode compaction = qorva_config::CompactionMode::Safe;
    friend bool operator==(const SettingsValues&, const SettingsValues&) = default;
};

enum class SettingsPage : std::uint8_t { Overview = 0, Choice = 1, Expert = 2, ToolsAndProviders = 3 };

/// The values of a status snapshot: "not connected" and no key without a provider, "—" without
/// a model, 25 turns when unset; "yolo"/"force" Force, "auto-edit"/"auto_edit" AutoEdit, else
/// Default; "full" Full, "off" Off, else Safe.
[[nodiscard]] SettingsValues settings_from_status(const StatusSnapshot& status);

/// What the surface reaches outside itself; the defaults are the real services.
struct SettingsServices {
    /// Writes the working copy (first) into the user configuration where it differs from the
    /// saved copy (second); the failure's message.
    std::function<std::optional<std::string>(const SettingsValues&, const SettingsValues&)> save;
    CredentialServices credentials = CredentialServices::real();

    [[nodiscard]] static SettingsServices real();
};

class ConfigSurface final : public Surface {
public:
    explicit ConfigSurface(SettingsServices services = SettingsServices::real());

    [[nodiscard]] SurfaceKind kind() const override { return SurfaceKind::Config; }
    void draw(qorva_term::Frame& frame, qorva_term::Rect area, App& app, const Theme& theme) override;
    [[nodiscard]] SurfaceOutcome handle_key(const qorva_term::Key& key, App& app) override;
    void on_enter(App& app) override;
    [[nodiscard]] bool captures_digits(const App& app) const override;

    [[nodiscard]] bool is_dirty() const { return current != saved; }
    /// Back to the saved values and the turns editor closed; whether anything was reverted.
    bool revert_settings();
    /// Moves the selected overview row's setting one step (+1 or -1).
    void cycle_setting(int direction);

    SettingsValues current;
    SettingsValues saved;
    std::optional<std::string> save_error;
    std::optional<CredentialEntry> credential_entry;
    std::optional<qorva_term::TextInput> turns_editor;
    std::uint8_t overview_row = 0;
    std::uint8_t expert_row = 0;
    std::uint8_t tools_row = 0;
    bool saved_flag = false;
    bool credential_stored = false;
    SettingsPage page = SettingsPage::Overview;

    [[nodiscard]] const SettingsServices& services() const { return m_services; }

private:
    void handle_page_key(const qorva_term::Key& key, SurfaceOutcome& result);

    SettingsServices m_services;
};

/// The labels of the overview's selectable rows: "Approval", "Plan first", "Stop after",
/// "Compaction", "Long-term", and "" for the expert link.
[[nodiscard]] std::string_view settings_row_label(std::uint8_t row);

} // namespace qorva_cli::tui
