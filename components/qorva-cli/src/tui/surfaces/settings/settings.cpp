/*
 * Holds the settings screen's state and turns key presses into edits, saves and page changes.
 * Values live in two copies: edits go to the working copy, and the saved copy follows only after
 * the save service reports no failure, so comparing the two shows what is pending. An open
 * turn-limit editor takes keys before the page logic sees them. After each page key, the key
 * handler compares the saved copy with its earlier state and asks the app to rebind if a save went
 * through; a stored credential raises the same request.
 */
#include <qorva_cli/tui/surfaces/settings/settings.hpp>

#include <qorva_cli/tui/keys/key_actions.hpp>
#include <qorva_cli/tui/surfaces/settings/pages.hpp>
#include <qorva_cli/tui/surfaces/settings/save.hpp>

#include <qorva_base/text.hpp>

#include <charconv>
#include <limits>

namespace qorva_cli::tui {

using qorva_term::Key;
using qorva_term::KeyCode;
using qorva_config::ApprovalMode;
using qorva_config::CompactionMode;

namespace {

// Must match the row numbers used in cycle_setting, the Enter branch of the overview page and
// settings_row_label: rows 0 to 5.
constexpr std::uint8_t kOverviewRows = 6;
constexpr std::uint8_t kExpertRows = 19;
// Must equal the number of entries in tool_provider_rows(), because tools_row indexes that table.
// A smaller count would leave the last rows unreachable by the cursor.
constexpr std::uint8_t kToolRows = 23;

bool is_char(const Key& key, char32_t c) { return key.code == KeyCode::Char && key.ch == c; }
bool is_up(const Key& key) { return key.code == KeyCode::Up || is_char(key, U'k'); }
bool is_down(const Key& key) { return key.code == KeyCode::Down || is_char(key, U'j'); }

// Moves one step and wraps at both ends. Adding count first keeps the sum from going negative:
// with 6 rows, up from 0 gives (0 + 6 - 1) % 6 = 5, and down from 5 gives 12 % 6 = 0. The count
// must not be zero.
std::uint8_t wrap_step(std::uint8_t value, int direction, std::uint8_t count) {
    return static_cast<std::uint8_t>((value + count + direction) % count);
}

/// A whole number from 1 to 2^32 − 1 (a leading "+" allowed); nothing for any other text.
std::optional<std::uint32_t> parse_turns(std::string_view text) {
    text = qorva_base::trim(text);
    // std::from_chars rejects a leading plus, so one is dropped here. "+40" becomes 40, while
    // "++40" still fails.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    // Parsing into 64 bits lets 4294967296 be read and then refused by the range check; text too
    // large even for 64 bits comes back as an error in ec.
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check refuses trailing text: "12a" parses as 12 but stops before the "a".
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (value == 0 || value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// Keys that classify_key_event does not map to an edit leave the field as it was.
void edit_field(qorva_term::TextInput& field, const Key& key) {
    if (auto edit = classify_key_event(qorva_term::InputEvent{key})) apply_text_edit(field, *edit);
}

} // namespace

// Converts the app's status into editable values. Unrecognised or empty labels fall back to
// Default approval and Safe compaction, so the result always holds a valid choice.
SettingsValues settings_from_status(const StatusSnapshot& status) {
    SettingsValues v;
    v.has_provider = !status.provider.empty();
    v.provider = v.has_provider ? status.provider : "not connected";
    v.model = status.model.empty() ? "—" : status.model;
    // Clamps before narrowing, so a limit of 5000000000 becomes 4294967295 instead of wrapping to
    // a small number. With no limit in the status, 25 is shown.
    v.max_turns = status.max_turns ? static_cast<std::uint32_t>(std::min<std::uint64_t>(*status.max_turns, std::numeric_limits<std::uint32_t>::max()))
                                   : 25;
    const std::string& a = status.approval_label;
    v.approval = a == "yolo" || a == "force"          ? ApprovalMode::Force
                 : a == "auto-edit" || a == "auto_edit" ? ApprovalMode::AutoEdit
                                                        : ApprovalMode::Default;
    v.compaction = status.compaction == "full" ? CompactionMode::Full
                   : status.compaction == "off" ? CompactionMode::Off
                                                : CompactionMode::Safe;
    v.long_term_memory = status.long_term_memory;
    v.plan_first = status.plan_first;
    return v;
}

SettingsServices SettingsServices::real() {
    SettingsServices s;
    s.save = [](const SettingsValues& values, const SettingsValues& before) { return save_settings(values, before); };
    return s;
}

std::string_view settings_row_label(std::uint8_t row) {
    static constexpr std::string_view kLabels[] = {"Approval", "Plan first", "Stop after", "Compaction", "Long-term", ""};
    return row < 6 ? kLabels[row] : "";
}

namespace {
/// What an empty settings record shows: no provider, model, modes or turn limit.
StatusSnapshot empty_status() {
    // With both labels cleared, settings_from_status takes its fallback branches whatever text a
    // new snapshot starts with.
    StatusSnapshot s;
    s.compaction.clear();
    s.approval_label.clear();
    return s;
}
} // namespace

// saved is copied from current, which relies on current being declared first in the class, since
// members are initialised in declaration order.
ConfigSurface::ConfigSurface(SettingsServices services)
    : current(settings_from_status(empty_status())), saved(current), m_services(std::move(services)) {}

// Reloads both copies from the live status, so edits left unsaved on an earlier visit are dropped
// and the screen starts with nothing pending.
void ConfigSurface::on_enter(App& app) {
    current = settings_from_status(app.status);
    saved = current;
    page = SettingsPage::Overview;
    overview_row = expert_row = tools_row = 0;
    turns_editor.reset();
    credential_entry.reset();
    credential_stored = false;
}

// True while either text field is open, which is when handle_key and handle_page_key pass typed
// characters to a field.
bool ConfigSurface::captures_digits(const App&) const { return turns_editor.has_value() || credential_entry.has_value(); }

bool ConfigSurface::revert_settings() {
    // Must be worked out before the next two lines, which make the copies equal and close the
    // editor. The Esc handling on the overview relies on this answer.
    const bool reverted = is_dirty() || turns_editor.has_value();
    current = saved;
    turns_editor.reset();
    return reverted;
}

// Changes the working copy only. The two on/off rows flip whatever the direction, and rows 2 and 5
// have no value to cycle, though the last save's message is still cleared.
void ConfigSurface::cycle_setting(int direction) {
    save_error.reset();
    saved_flag = false;
    switch (overview_row) {
        // The 3 must match the number of ApprovalMode values, numbered from 0; otherwise the cast
        // could yield a value outside the enum.
        case 0: current.approval = static_cast<ApprovalMode>(wrap_step(static_cast<std::uint8_t>(current.approval), direction, 3)); break;
        case 1: current.plan_first = !current.plan_first; break;
        case 3:
            current.compaction = static_cast<CompactionMode>(wrap_step(static_cast<std::uint8_t>(current.compaction), direction, 3));
            break;
        case 4: current.long_term_memory = !current.long_term_memory; break;
        default: break;
    }
}

void ConfigSurface::handle_page_key(const Key& key, SurfaceOutcome& result) {
    switch (page) {
        case SettingsPage::Overview:
            if (is_up(key)) overview_row = wrap_step(overview_row, -1, kOverviewRows);
            else if (is_down(key)) overview_row = wrap_step(overview_row, +1, kOverviewRows);
            else if (key.code == KeyCode::Enter) {
                // Row 2 is typed rather than cycled, so it opens an editor filled with the current
                // limit. Row 5 leads to the expert page, and the others open the choice popup.
                if (overview_row == 2) {
                    turns_editor.emplace();
                    turns_editor->set_value(std::to_string(current.max_turns));
                } else if (overview_row == 5) {
                    page = SettingsPage::Expert;
                } else {
                    page = SettingsPage::Choice;
                }
            } else if (is_char(key, U' ')) {
                cycle_setting(+1);
            } else if (is_char(key, U'p')) {
                page = SettingsPage::ToolsAndProviders;
                tools_row = 0;
                credential_entry.reset();
            } else if (is_char(key, U'x')) {
                page = SettingsPage::Expert;
            } else if (key.code == KeyCode::Esc) {
                // The first Esc discards pending edits and stays here; only an Esc with nothing to
                // discard leaves for the workspace.
                if (!revert_settings()) result = outcome::SwitchTo{SurfaceKind::Workspace};
            }
            return;
        case SettingsPage::Choice:
            if (is_up(key)) cycle_setting(-1);
            else if (is_down(key) || is_char(key, U' ')) cycle_setting(+1);
            else if (key.code == KeyCode::Enter) {
                // Saves the whole working copy, so edits made on other overview rows go out too.
                // With nothing changed, no write happens.
                if (is_dirty()) {
                    // A returned string means failure. In that case saved stays behind, so the
                    // edits remain pending and can be saved again or reverted.
                    if (auto failure = m_services.save ? m_services.save(current, saved) : std::optional<std::string>("no save")) {
                        save_error = std::move(*failure);
                    } else {
                        saved = current;
                        saved_flag = true;
                        save_error.reset();
                    }
                }
                page = SettingsPage::Overview;
            } else if (key.code == KeyCode::Esc) {
                (void)revert_settings();
                page = SettingsPage::Overview;
            }
            return;
        case SettingsPage::Expert:
            if (is_up(key)) expert_row = wrap_step(expert_row, -1, kExpertRows);
            else if (is_down(key)) expert_row = wrap_step(expert_row, +1, kExpertRows);
            else if (key.code == KeyCode::Esc) page = SettingsPage::Overview;
            return;
        case SettingsPage::ToolsAndProviders:
            // An open credential popup takes the key and returns, so typing "j" or "k" edits the
            // value instead of moving the list. A successful store leaves the popup open with its
            // message until Esc closes it.
            if (credential_entry) {
                if (key.code == KeyCode::Enter) {
                    if (store_credential(*credential_entry, m_services.credentials)) credential_stored = true;
                } else if (key.code == KeyCode::Esc) {
                    credential_entry.reset();
                } else {
                    edit_field(credential_entry->input, key);
                }
                return;
            }
            if (is_up(key)) tools_row = wrap_step(tools_row, -1, kToolRows);
            else if (is_down(key)) tools_row = wrap_step(tools_row, +1, kToolRows);
            else if (key.code == KeyCode::Enter || is_char(key, U' ')) credential_entry = open_credential_entry(tools_row);
            else if (key.code == KeyCode::Esc) page = SettingsPage::Overview;
            return;
    }
}

SurfaceOutcome ConfigSurface::handle_key(const Key& key, App& app) {
    if (turns_editor) {
        if (key.code == KeyCode::Enter) {
            // Text that is not a valid limit keeps the previous number, and the editor closes
            // either way. The new number stays pending until a save from the choice page.
            if (auto turns = parse_turns(turns_editor->value())) current.max_turns = *turns;
            turns_editor.reset();
        } else if (key.code == KeyCode::Esc) {
            turns_editor.reset();
        } else {
            edit_field(*turns_editor, key);
        }
        return outcome::None{};
    }
    const SettingsValues before = saved;
    SurfaceOutcome result = outcome::None{};
    handle_page_key(key, result);
    // Recognises a save that went through during this key: saved moved and now equals current. A
    // failed save leaves saved untouched, so no rebind is asked for.
    if (saved != before && current == saved) {
        app.rebind_requested = true;
        if (saved.max_turns != before.max_turns) app.rebind_saved_turn_limit = true;
    }
    // A one-time flag set by the credential popup; clearing it keeps the next key from requesting
    // another rebind.
    if (credential_stored) {
        credential_stored = false;
        app.rebind_requested = true;
    }
    return result;
}

void ConfigSurface::draw(qorva_term::Frame& frame, qorva_term::Rect area, App& app, const Theme& theme) {
    auto& buf = frame.buffer;
    // Popups are drawn after the page beneath them, so they end up on top.
    switch (page) {
        case SettingsPage::Overview: draw_settings_overview(buf, area, *this, app, theme); break;
        case SettingsPage::Choice:
            draw_settings_overview(buf, area, *this, app, theme);
            draw_choice_popup(buf, area, *this, theme);
            break;
        case SettingsPage::Expert: draw_expert_page(buf, area, *this, theme); break;
        case SettingsPage::ToolsAndProviders:
            draw_tools_page(buf, area, tools_row, m_services.credentials, theme);
            if (credential_entry) draw_credential_popup(buf, area, *credential_entry, theme);
            break;
    }
}

} // namespace qorva_cli::tui
