#include <qorva_cli/tui/commands/panels.hpp>

#include <qorva_config/provider_type.hpp>

#include <qorva_base/text.hpp>
#include <qorva_types/model_aliases.hpp>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace qorva_cli::tui {

const std::vector<std::string_view>& native_provider_names() {
    static const std::vector<std::string_view> kNames = {"anthropic", "openai", "bedrock", "vertex", "gemini"};
    return kNames;
}

std::string replay_notice() {
    return "Replay deterministically re-runs a recorded session trace — it's a boot mode for debugging, not an "
           "in-session action. Run it from your shell:\n  quorvel-core --replay <trace.json>\n  quorvel-core "
           "--replay <trace.json> --replay-diff <other.json>   (find the first divergence)\n\nPoint --replay at a "
           "trace the engine recorded to verify it re-executes identically on this build.";
}

std::string short_session_id(std::string_view id) {
    if (id.size() > 8 && (static_cast<unsigned char>(id[8]) & 0xC0) != 0x80) return std::string(id.substr(0, 8));
    return std::string(id);
}

std::string sessions_panel(std::vector<qorva_agent::session::SessionMeta> sessions) {
    if (sessions.empty()) return "No saved sessions yet — they're written automatically as you work.";
    std::stable_sort(sessions.begin(), sessions.end(),
                     [](const auto& a, const auto& b) { return a.updated_at > b.updated_at; });
    const std::size_t k = std::min<std::size_t>(sessions.size(), 10);
    std::string out = fmt::format("Recent sessions ({} shown):\n", k);
    for (std::size_t i = 0; i < k; ++i) {
        const auto& s = sessions[i];
        const auto secs = std::chrono::floor<std::chrono::seconds>(s.updated_at).time_since_epoch().count();
        const std::time_t t = static_cast<std::time_t>(secs);
        out += fmt::format("  {}  {:%Y-%m-%d %H:%M}  {} msgs  — {}\n", short_session_id(s.id), fmt::gmtime(t),
                           s.message_count, first_line_clipped(s.summary, 50));
    }
    out += "\nReopen one with `quorvel-core --resume <id>` (live in-TUI resume is coming).";
    return out;
}

std::string profiles_panel(const std::vector<qorva_config::ProfileSummary>& profiles) {
    if (profiles.empty())
        return "No profiles configured. Add one as `[profiles.<name>]` in your config (provider, model, …), then "
               "relaunch with `--profile <name>`.";
    std::string out = fmt::format("Configured profiles ({}):\n", profiles.size());
    for (const auto& p : profiles)
        out += fmt::format("  · {}  ({}{})\n", p.name, p.provider.empty() ? "—" : p.provider,
                           p.model.empty() ? "" : " · " + p.model);
    out += "\nActivate one by relaunching: `quorvel-core --profile <name>`.";
    return out;
}

std::string mcp_servers_panel(const EngineLists* engine) {
    if (engine == nullptr) return "No engine attached — MCP servers connect with a live session.";
    if (engine->mcp_servers.empty())
        return "No MCP servers connected. Add one live with: /mcp add <name> <url-or-command> (see docs/mcp.md).";
    std::string out = fmt::format("MCP servers ({}):\n", engine->mcp_servers.size());
    for (const auto& s : engine->mcp_servers)
        out += fmt::format("  {} {}  ({})\n", s.connected ? "●" : "○", s.name, s.connected ? "connected" : "down");
    out += "\nAdd one live with: /mcp add <name> <url-or-command>. Persist it under [mcp] in qorva.toml.";
    return out;
}

bool is_known_provider(std::string_view name) {
    const auto& names = native_provider_names();
    return std::find(names.begin(), names.end(), name) != names.end();
}

std::string providers_panel(std::string_view current, std::optional<std::string_view> argument) {
    if (!argument) {
        std::string out = "Providers (● = current) — switch via /setup or --profile:\n";
        for (auto name : native_provider_names()) out += fmt::format("  {} {}\n", current == name ? "●" : "○", name);
        out += "\n/model switches models within the current provider (no restart).";
        return out;
    }
    const std::string lowered = qorva_base::to_ascii_lowercase(*argument);
    if (!lowered.empty() && is_known_provider(lowered))
        return fmt::format("Switching to `{}` re-authenticates and reloads provider compat — that's a restart, not a "
                           "live swap. Do it with /setup, or relaunch with a profile:\n  quorvel-core --profile "
                           "<name>\n(Use /model to switch models within the current provider — no restart.)",
                           lowered);
    std::string known;
    for (auto name : native_provider_names()) known += (known.empty() ? "" : ", ") + std::string(name);
    return fmt::format("Unknown provider `{}`. Known: {}. Type /provider to list them.", *argument, known);
}

std::string hooks_panel(const EngineLists* engine) {
    if (engine == nullptr) return "No engine attached — hooks load with a live session.";
    if (engine->hooks.empty())
        return "No hooks registered. Define them under [hooks] in qorva.toml (pre_tool_use / post_tool_use / stop).";
    std::string out = fmt::format("Hooks registered ({}):\n", engine->hooks.size());
    for (const auto& h : engine->hooks) out += fmt::format("  · {}  [{}]\n", h.name, h.event);
    out += "\nView only. Hooks run shell commands at each trigger; add or edit them under [hooks] in qorva.toml.";
    return out;
}

std::string models_panel(std::string_view provider, std::string_view current) {
    if (provider.empty()) return "No provider is configured yet. Run /setup to connect one.";
    if (!is_known_provider(provider))
        return fmt::format("Provider `{}` has no preset models — type `/model <id>` to set one directly.\nCurrent "
                           "model: {}",
                           provider, current);
    std::string out = fmt::format("Models for {} (● = current) — type `/model <name>` to switch:\n", provider);
    for (const auto& alias : qorva_types::model_aliases_for(provider)) {
        const bool on = current == alias.model_id || current == alias.short_form;
        out += fmt::format("  {} {}  ({})\n", on ? "●" : "○", alias.alias(), alias.model_id);
    }
    return out;
}

std::string checkpoints_panel(const std::vector<CheckpointMeta>& checkpoints,
                              std::optional<std::optional<std::uint64_t>> now) {
    if (checkpoints.empty())
        return "No checkpoints yet. Quorvel snapshots the files the agent touches at the end of each turn, so a "
               "restore point appears here after your first turn. Then `/rewind <id>` restores the workspace to "
               "that snapshot.";
    auto clock = [&]() -> std::optional<std::uint64_t> {
        if (now) return *now;
        const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
        if (s < 0) return std::nullopt;
        return static_cast<std::uint64_t>(s);
    };
    std::string out = "Checkpoints (newest first) - restore with /rewind <id>:\n";
    for (const auto& c : checkpoints) {
        std::string age = "just now";
        if (const auto t = clock()) {
            const std::uint64_t secs = *t > c.created_at ? *t - c.created_at : 0;
            if (secs < 5) age = "just now";
            else if (secs < 60) age = fmt::format("{}s ago", secs);
            else if (secs < 3600) age = fmt::format("{}m ago", secs / 60);
            else age = fmt::format("{}h ago", secs / 3600);
        }
        out += fmt::format("  {}  {}  ({} file(s), {})\n", c.id, c.label, c.file_count, age);
    }
    out += "\nRestore a snapshot with: /rewind <id>";
    return out;
}

std::string skills_panel(const EngineLists* engine) {
    if (engine == nullptr) return "No engine attached — skills load with a live session.";
    if (engine->skills.empty())
        return "No skills loaded. Drop a SKILL.md in .quorvel-core/skills/ (or ~/.quorvel/skills/) and it shows up here.";
    std::string out = fmt::format("Skills loaded ({}):\n", engine->skills.size());
    bool any = false;
    for (const auto& s : engine->skills) {
        any = any || s.user_invocable;
        out += fmt::format("  {} {}  — {}\n", s.user_invocable ? "▸" : "·", s.name, first_line_clipped(s.description, 72));
    }
    out += any ? "\n▸ = run it directly as /name. The rest auto-activate when relevant."
               : "\nSkills auto-activate when your request matches their purpose.";
    return out;
}

std::string cost_panel(const std::optional<CostReport>& cost) {
    if (!cost) return "Session cost: no cost recorded yet — spend appears here once a turn completes.";
    std::string out = fmt::format("Session cost: ${:.4f}", cost->total_cost_usd);
    if (cost->per_turn.empty()) return out + "\n\n(no per-turn breakdown available for this session)";
    const std::size_t k = std::min<std::size_t>(cost->per_turn.size(), 5);
    out += fmt::format("\n\nPer-turn breakdown (last {}):", k);
    for (std::size_t i = 0; i < k; ++i) {
        const auto& t = cost->per_turn[cost->per_turn.size() - 1 - i];
        out += fmt::format("\n- turn {:>3}  ${:.4f}  ({} · {})", t.turn, t.cost_usd, t.provider, t.model);
    }
    return out;
}

std::optional<qorva_config::ApprovalMode> parse_approval_mode(std::string_view text) {
    using qorva_config::ApprovalMode;
    const std::string t = qorva_base::to_ascii_lowercase(text);
    if (t == "ask" || t == "normal" || t == "default") return ApprovalMode::Default;
    if (t == "auto" || t == "edit" || t == "autoedit" || t == "auto-edit" || t == "auto_edit") return ApprovalMode::AutoEdit;
    if (t == "yolo" || t == "force" || t == "dangerously_skip_permissions" || t == "dangerously-skip-permissions")
        return ApprovalMode::Force;
    return std::nullopt;
}

ModelChoice resolve_model_choice(std::string_view provider, std::string_view typed) {
    // The local server's models are named as it lists them; the engine sends them with its prefix.
    if (provider == qorva_config::ollama_provider_name && !typed.starts_with(qorva_config::ollama_model_prefix))
        return ModelChoice{std::string(qorva_config::ollama_model_prefix) + std::string(typed), std::string(typed)};
    const std::string combined = fmt::format("{}:{}", provider, typed);
    if (auto id = qorva_types::resolve_model_alias(combined)) return ModelChoice{*id, combined};
    if (auto id = qorva_types::resolve_model_alias(typed)) return ModelChoice{*id, std::string(typed)};
    return ModelChoice{std::string(typed), std::string(typed)};
}

} // namespace qorva_cli::tui
