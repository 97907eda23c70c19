/*
 * Lists the tools and providers with their connection status and stores credentials typed for
 * them. One fixed table drives the page: the cursor, the popup and the store step refer to a row
 * by its index. Status comes from environment variables, except for a few rows with their own
 * rule, one of which reads a token file. Storing writes the value to the .env file in the
 * program's folder and leaves a message in the entry, which the popup shows on its next draw. Home
 * folder, clock and environment are reached through a services object, so they can be replaced.
 */
#include <qorva_cli/tui/surfaces/settings/tools.hpp>

#include <qorva_cli/tui/text/panel.hpp>
#include <qorva_cli/tui/text/wrap.hpp>

#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_config/env_file.hpp>
#include <qorva_config/paths.hpp>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <sstream>

namespace qorva_cli::tui {

using qorva_term::Line;
using qorva_term::Modifier;
using qorva_term::Rect;
using qorva_term::Span;
using qorva_term::Style;

namespace {

/// A token file is a few hundred bytes; anything past this is not one.
constexpr std::size_t kMaxTokenFileBytes = 1 << 20;

// A value that is blank or not valid UTF-8 counts as not set, so a line such as "KEY= " does not
// make a tool look connected.
bool variable_set(const qorva_base::Environment& env, std::string_view name) {
    const auto value = env.get(name);
    return value && qorva_base::is_valid_utf8(*value) && !qorva_base::trim(*value).empty();
}

/// The program's folder as every other part finds it: QUORVEL_HOME when set, else ".quorvel" in
/// the home folder the services name.
std::optional<std::filesystem::path> program_folder(const CredentialServices& services) {
    // A QUORVEL_HOME that is not valid UTF-8 is passed over in favour of the home folder. Without
    // a home folder either, callers get nothing and must handle that.
    if (auto set = services.environment().get("QUORVEL_HOME"); set && qorva_base::is_valid_utf8(*set))
        return std::filesystem::path(*set);
    const auto home = services.home_dir ? services.home_dir() : std::nullopt;
    if (!home) return std::nullopt;
    return *home / ".quorvel";
}

// Judges the connection by the stored token file alone. A file that is absent, too large or not
// JSON means not configured; valid JSON without a usable expiry counts as connected.
ToolRowStatus google_meet_status(const CredentialServices& services) {
    const auto folder = program_folder(services);
    if (!folder) return ToolRowStatus::NotConfigured;
    std::ifstream in(*folder / "oauth" / "google_meet.json", std::ios::binary);
    if (!in) return ToolRowStatus::NotConfigured;
    // Reads one byte more than the limit so that an oversized file can be told from one of exactly
    // 1048576 bytes. gcount then gives the real length, since a shorter file ends the read early.
    std::string text(kMaxTokenFileBytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxTokenFileBytes) return ToolRowStatus::NotConfigured;
    // With exceptions turned off, a parse error yields a discarded value, which the next line
    // turns into a status instead of a throw during drawing.
    const auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return ToolRowStatus::NotConfigured;
    if (!doc.is_object()) return ToolRowStatus::OauthConnected;
    const auto it = doc.find("expires_at_unix_secs");
    if (it == doc.end()) return ToolRowStatus::OauthConnected;
    // Accepts non-negative whole numbers only. A negative, fractional or text expiry is treated
    // like a missing one and reports connected.
    std::uint64_t expires = 0;
    if (it->is_number_unsigned()) expires = it->get<std::uint64_t>();
    else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) expires = static_cast<std::uint64_t>(it->get<std::int64_t>());
    else return ToolRowStatus::OauthConnected;
    // Without a clock the time is taken as 0, so any expiry above 0 still reads as connected.
    const std::int64_t now = services.now_unix_secs ? services.now_unix_secs() : 0;
    const std::uint64_t secs = now < 0 ? 0 : static_cast<std::uint64_t>(now);
    // The expiry second itself already counts as expired: with an expiry of 1000, the time 999 is
    // connected and 1000 is not.
    return secs >= expires ? ToolRowStatus::OauthExpired : ToolRowStatus::OauthConnected;
}

} // namespace

// The order matters. Row numbers are used as indexes elsewhere, the settings screen's row count
// must match the 23 entries, and only neighbouring rows with the same group share a heading, so
// "Audio" appears three times. The names "google_meet", "voice_mode" and "homeassistant" are
// compared as text in this code, so renaming one changes how its status is found. The table is
// built on first use and lives until the program ends, so references to its rows stay valid.
const std::vector<ToolProviderRow>& tool_provider_rows() {
    static constexpr std::string_view kTavily = "https://app.tavily.com/home";
    static constexpr std::string_view kBrave = "https://api-dashboard.search.brave.com/app/keys";
    static constexpr std::string_view kAnthropic = "https://console.anthropic.com/settings/keys";
    static constexpr std::string_view kOpenAi = "https://platform.openai.com/api-keys";
    static constexpr std::string_view kGroq = "https://console.groq.com/keys";
    static constexpr std::string_view kDiscord = "https://discord.com/developers/applications";
    static constexpr std::string_view kHass = "https://www.home-assistant.io/docs/authentication/";
    static const std::vector<ToolProviderRow> rows = {
        {"web (tavily)", "Search", "Tavily search backend — premium, better factual recall.", {"TAVILY_API_KEY"}, kTavily},
        {"web (brave)", "Search", "Brave search backend — independent index, ~free tier.", {"BRAVE_SEARCH_API_KEY"}, kBrave},
        {"vision_analyze", "Vision", "Describe and analyse images. Picks Anthropic → OpenAI → Gemini.",
         {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GEMINI_API_KEY"}, kAnthropic},
        {"transcribe_audio", "Audio", "Speech-to-text. Picks Groq Whisper → OpenAI Whisper.", {"GROQ_API_KEY", "OPENAI_API_KEY"}, kGroq},
        {"image_generate", "Image", "Generate images. Picks OpenAI DALL-E → fal.ai → Gemini → HF → Pollinations.",
         {"OPENAI_API_KEY", "FAL_API_KEY", "GEMINI_API_KEY", "HF_API_KEY"}, kOpenAi},
        {"tts_speak", "Audio", "Text-to-speech. Picks OpenAI TTS → ElevenLabs.", {"OPENAI_API_KEY", "ELEVENLABS_API_KEY"}, kOpenAi},
        {"discord", "Channels", "Discord bot channel — post and read messages.", {"DISCORD_BOT_TOKEN"}, kDiscord},
        {"homeassistant", "Home & devices", "Home Assistant REST — control IoT devices.", {"HASS_URL", "HASS_TOKEN"}, kHass},
        {"postgres_schema", "Database", "Postgres schema inspector. Picks DATABASE_URL → POSTGRES_URL → PG_CONN_STRING.",
         {"DATABASE_URL", "POSTGRES_URL", "PG_CONN_STRING"}, "https://www.postgresql.org/docs/current/libpq-connect.html"},
        {"google_meet", "Meet & OAuth", "Google Meet (OAuth). `/auth google-meet` starts the flow.",
         {"GOOGLE_CLIENT_ID", "GOOGLE_CLIENT_SECRET"}, "https://console.cloud.google.com/apis/credentials"},
        {"voice_mode", "Audio", "Local microphone capture — recorded on this machine; no env var needed.", {}, ""},
        {"Anthropic", "Provider keys", "Anthropic — Claude models. Primary LLM provider.", {"ANTHROPIC_API_KEY"}, kAnthropic},
        {"OpenAI", "Provider keys", "OpenAI — GPT models, DALL-E, Whisper, TTS.", {"OPENAI_API_KEY"}, "https://platform.openai.com/settings/organization/api-keys"},
        {"Gemini", "Provider keys", "Google Gemini models (text + vision + image).", {"GEMINI_API_KEY"}, "https://aistudio.google.com/app/apikey"},
        {"Groq", "Provider keys", "Groq — fast Whisper / LLama inference.", {"GROQ_API_KEY"}, "https://console.groq.com/keys"},
        {"Tavily", "Provider keys", "Tavily search API.", {"TAVILY_API_KEY"}, kTavily},
        {"Brave", "Provider keys", "Brave search API.", {"BRAVE_SEARCH_API_KEY"}, kBrave},
        {"fal.ai", "Provider keys", "fal.ai image generation.", {"FAL_API_KEY"}, "https://fal.ai/dashboard/keys"},
        {"Hugging Face", "Provider keys", "Hugging Face inference (image, embedding).", {"HF_API_KEY"}, "https://huggingface.co/settings/tokens"},
        {"ElevenLabs", "Provider keys", "ElevenLabs voice synthesis.", {"ELEVENLABS_API_KEY"}, "https://elevenlabs.io/app/settings/api-keys"},
        {"Discord", "Provider keys", "Discord bot token (same as the discord channel above).", {"DISCORD_BOT_TOKEN"}, kDiscord},
        {"Home Assistant", "Provider keys", "Home Assistant URL + long-lived token.", {"HASS_URL", "HASS_TOKEN"},
         "https://www.home-assistant.io/docs/authentication/#your-account-profile"},
        {"spotify", "Meet & OAuth", "Spotify OAuth — not yet available.", {"SPOTIFY_CLIENT_ID", "SPOTIFY_CLIENT_SECRET"},
         "https://developer.spotify.com/dashboard", true},
    };
    return rows;
}

std::string_view tool_row_label(ToolRowStatus status) {
    switch (status) {
        case ToolRowStatus::Connected: return "✓ connected";
        case ToolRowStatus::NotConfigured: return "⚠ not configured";
        case ToolRowStatus::OauthConnected: return "✓ oauth connected";
        case ToolRowStatus::OauthExpired: return "⚠ oauth token expired";
        case ToolRowStatus::DeviceNotProbed: return "· device not probed";
        case ToolRowStatus::NotYetAvailable: return "· not yet available";
    }
    // Reached only for a value outside the enum; leaving default out of the switch lets compilers
    // warn when a new status has no label.
    return "";
}

Colour tool_row_colour(ToolRowStatus status, const Theme& theme) {
    switch (status) {
        case ToolRowStatus::Connected:
        case ToolRowStatus::OauthConnected: return theme.success;
        case ToolRowStatus::NotYetAvailable: return theme.text_faint;
        // Covers not configured, expired and not probed. A newly added status would also be shown
        // in the warning colour unless it gets its own case.
        default: return theme.warning;
    }
}

// Fills in the system's home folder and clock. The wall clock is needed because token expiry is
// compared as seconds since the Unix epoch; a time before the epoch is reported as 0.
CredentialServices CredentialServices::real() {
    CredentialServices s;
    s.home_dir = [] { return qorva_config::user_home_dir(); };
    s.now_unix_secs = [] {
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        return static_cast<std::int64_t>(secs < 0 ? 0 : secs);
    };
    return s;
}

// The special rows are settled before any variable is counted. Setting GOOGLE_CLIENT_ID therefore
// has no effect on the google_meet row, whose status depends on its token file.
ToolRowStatus tool_row_status(const ToolProviderRow& row, const CredentialServices& services) {
    if (row.unavailable) return ToolRowStatus::NotYetAvailable;
    if (row.name == "google_meet") return google_meet_status(services);
    if (row.name == "voice_mode") return ToolRowStatus::DeviceNotProbed;
    const auto& env = services.environment();
    // Most rows list alternatives, so one variable is enough: GROQ_API_KEY alone connects
    // transcribe_audio. The homeassistant row needs both its address and its token, so 1 of 2 is
    // still not configured.
    const bool all = row.name == "homeassistant";
    std::size_t set = 0;
    for (const auto var : row.env_vars)
        if (variable_set(env, var)) ++set;
    // The empty check matters because 0 set out of 0 would otherwise pass as complete.
    const bool connected = all ? (!row.env_vars.empty() && set == row.env_vars.size()) : set > 0;
    return connected ? ToolRowStatus::Connected : ToolRowStatus::NotConfigured;
}

// Returns nothing for a row past the table, one marked unavailable, or voice_mode, which has no
// variable to fill. The settings screen assigns the result directly, so in these cases no popup
// opens.
std::optional<CredentialEntry> open_credential_entry(std::size_t row) {
    const auto& rows = tool_provider_rows();
    if (row >= rows.size() || rows[row].unavailable || rows[row].name == "voice_mode") return std::nullopt;
    CredentialEntry entry;
    entry.row = row;
    return entry;
}

// Returns true only after the value has been written. Each outcome leaves its text in
// entry.message, and the caller uses the result to decide whether the app should rebind.
bool store_credential(CredentialEntry& entry, const CredentialServices& services) {
    const auto& row = tool_provider_rows().at(entry.row);
    // Cleared first so that each early return below shows its message as a warning, even if an
    // earlier attempt on the same entry succeeded.
    entry.ok = false;
    // This check also guards the index into env_vars further down, which is not bounds-checked.
    if (entry.variable >= row.env_vars.size()) {
        entry.message = "This provider has no env-var-based credentials.";
        return false;
    }
    const std::string& value = entry.input.value();
    // Trimming serves only this test. The value is handed to the writer as typed, with any
    // surrounding spaces.
    if (qorva_base::trim(value).empty()) {
        entry.message = "Value is empty — type a credential or press esc to cancel.";
        return false;
    }
    const auto folder = program_folder(services);
    if (!folder) {
        entry.message = "Cannot find home directory; aborting save.";
        return false;
    }
    const std::string_view variable = row.env_vars[entry.variable];
    auto written = qorva_config::write_env_key(*folder / ".env", variable, value);
    if (!written) {
        entry.message = "Save failed: " + written.error().display();
        return false;
    }
    // The short ~ form fits only the default folder. When QUORVEL_HOME is present the full path is
    // shown, converted because a path need not be valid UTF-8.
    const bool moved = services.environment().get("QUORVEL_HOME").has_value();
    entry.message = fmt::format("Saved {} to {} · applying to this session", variable,
                                moved ? qorva_base::to_utf8_lossy((*folder / ".env").string())
                                      : std::string("~/.quorvel/.env"));
    entry.ok = true;
    return true;
}

void draw_tools_page(qorva_term::Buffer& buf, Rect area, std::size_t selected, const CredentialServices& services,
                     const Theme& theme) {
    const Rect inner = panel_block(buf, area, "Settings · Tools & Providers", theme);
    // The heights below are unsigned 16-bit values, so subtracting 3 from a smaller height would
    // wrap to a huge one.
    if (inner.height < 3) return;
    const Rect header{inner.x, inner.y, inner.width, 2};
    // Two rows go to the header and one to the hints. An inner height of 20 leaves 17 for the
    // list, and a height of 3 leaves 0, which is why the list is checked for emptiness before
    // drawing.
    const Rect list{inner.x, static_cast<std::uint16_t>(inner.y + 2), inner.width, static_cast<std::uint16_t>(inner.height - 3)};
    const Rect hints{inner.x, static_cast<std::uint16_t>(inner.bottom() - 1), inner.width, 1};
    (void)qorva_term::draw_paragraph(
        buf, header,
        qorva_term::Paragraph{{Line{{coloured_span("Every tool and provider Quorvel can use, with its current status.", theme.text_muted)}},
                               Line{{coloured_span("Enter on a row → set credentials. `esc` returns to settings.", theme.text_faint)}}},
                              false, 0, {}});
    std::vector<Line> lines;
    std::string_view group;
    const auto& rows = tool_provider_rows();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        // A heading is added when the group differs from the previous row's, with a blank line
        // before it except at the top. The test for row 0 makes sure the first heading appears
        // whatever its group is.
        if (i == 0 || row.group != group) {
            if (i > 0) lines.emplace_back();
            lines.push_back(Line{{coloured_span(std::string(row.group), theme.text_muted, true)}});
            group = row.group;
        }
        const bool at = i == selected;
        // Worked out again on each draw, so a change in the token file shows without reopening the
        // page. It also means the file is read on each draw.
        const ToolRowStatus status = tool_row_status(row, services);
        // Names are padded to 22 columns so that the statuses line up; a longer name would not be
        // cut but would push its status to the right.
        lines.push_back(Line{{coloured_span(at ? "▸ " : "  ", theme.accent),
                              coloured_span(fmt::format("{:<22}", row.name), at ? theme.accent : theme.text, at),
                              coloured_span(std::string(tool_row_label(status)), tool_row_colour(status, theme))}});
        std::string vars;
        // Joins the names for display, as in "GROQ_API_KEY | OPENAI_API_KEY". The separator is the
        // same for homeassistant, although that row needs both.
        for (std::size_t v = 0; v < row.env_vars.size(); ++v) vars += (v == 0 ? "" : " | ") + std::string(row.env_vars[v]);
        lines.push_back(Line{{coloured_span(row.env_vars.empty() ? "    (no env var — auto-detected)" : "    env: " + vars, theme.text_faint)}});
    }
    if (!list.empty()) (void)qorva_term::draw_paragraph(buf, list, qorva_term::Paragraph{wrap_styled_lines(std::move(lines), list.width), false, 0, {}});
    (void)qorva_term::draw_paragraph(
        buf, hints,
        qorva_term::Paragraph{{Line{{coloured_span(" ↑↓ ", theme.accent), coloured_span("move   ", theme.text_muted), coloured_span("⏎ ", theme.accent),
                                     coloured_span("set credentials   ", theme.text_muted), coloured_span("esc ", theme.accent),
                                     coloured_span("back to settings", theme.text_muted)}}},
                              false, 0, {}});
}

// Draws over the page already in the buffer, so it must run after draw_tools_page. The row index
// is bounds-checked and throws if it lies outside the table; open_credential_entry only hands out
// valid ones.
void draw_credential_popup(qorva_term::Buffer& buf, Rect body, const CredentialEntry& entry, const Theme& theme) {
    const auto& row = tool_provider_rows().at(entry.row);
    const Rect popup = centred_rect(body, 70, 12);
    // Wipes the cells under the popup, so list text cannot show through where the popup itself
    // draws nothing.
    qorva_term::draw_clear(buf, popup);
    const Rect inner = panel_block(buf, popup, fmt::format("Set credentials · {}", row.name), theme);
    if (inner.height < 4) return;
    const std::string variable = entry.variable < row.env_vars.size() ? std::string(row.env_vars[entry.variable]) : std::string();
    // The typed value is never shown, only one asterisk per byte and a trailing cursor mark. A
    // character that takes two bytes in UTF-8, such as "é", therefore adds two asterisks.
    std::vector<Line> lines{
        Line{{coloured_span(std::string(row.description), theme.text_muted)}},
        Line{},
        Line{{coloured_span("  env var:  ", theme.text_muted), coloured_span(variable, theme.accent, true)}},
        Line{{coloured_span("  get a key: ", theme.text_muted), coloured_span(std::string(row.key_page), theme.text)}},
        Line{},
        Line{{coloured_span("  value:    ", theme.text_muted), coloured_span(std::string(entry.input.value().size(), '*') + "_", theme.accent, true)}},
    };
    // Present only after a store attempt has left a message; entry.ok picks between the success
    // and warning colours.
    if (!entry.message.empty()) {
        lines.emplace_back();
        lines.push_back(Line{{coloured_span(entry.message, entry.ok ? theme.success : theme.warning)}});
    }
    lines.emplace_back();
    lines.push_back(Line{{coloured_span(" ⏎ ", theme.accent), coloured_span("save   ", theme.text_muted), coloured_span("esc ", theme.accent), coloured_span("cancel", theme.text_muted)}});
    (void)qorva_term::draw_paragraph(buf, inner, qorva_term::Paragraph{wrap_styled_lines(std::move(lines), inner.width), false, 0, {}});
}

} // namespace qorva_cli::tui
