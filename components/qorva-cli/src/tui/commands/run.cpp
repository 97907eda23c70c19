#include <qorva_cli/tui/commands/run.hpp>

#include <qorva_cli/auth/oauth_signin.hpp>
#include <qorva_cli/tui/commands/panels.hpp>
#include <qorva_cli/tui/history.hpp>
#include <qorva_cli/tui/rewind.hpp>
#include <qorva_cli/tui/surfaces/surfaces.hpp>

#include <qorva_base/text.hpp>
#include <qorva_config/provider_type.hpp>

#include <fmt/format.h>

namespace qorva_cli::tui {

namespace {

std::vector<std::string_view> words_of(std::string_view line) { return qorva_base::split_whitespace(line); }

} // namespace

namespace {

struct ModeText {
    std::string_view name;
    std::string_view description;
};

ModeText mode_text(qorva_config::ApprovalMode mode) {
    switch (mode) {
        case qorva_config::ApprovalMode::Force:
            return {"Force", "never asks — applies and runs everything; use with care"};
        case qorva_config::ApprovalMode::AutoEdit:
            return {"Auto-edit", "applies edits on its own — still asks before it runs commands"};
        case qorva_config::ApprovalMode::Default: break;
    }
    return {"Default", "asks before it writes or runs anything"};
}

} // namespace

std::string_view approval_mode_name(qorva_config::ApprovalMode mode) { return mode_text(mode).name; }

std::string_view approval_mode_description(qorva_config::ApprovalMode mode) { return mode_text(mode).description; }

qorva_config::ApprovalMode next_approval_mode(qorva_config::ApprovalMode mode) {
    switch (mode) {
        case qorva_config::ApprovalMode::Default: return qorva_config::ApprovalMode::AutoEdit;
        case qorva_config::ApprovalMode::AutoEdit: return qorva_config::ApprovalMode::Force;
        case qorva_config::ApprovalMode::Force: break;
    }
    return qorva_config::ApprovalMode::Default;
}

ThemeMode parse_theme_arg(std::string_view line) {
    const auto words = words_of(line);
    if (words.size() < 2) return ThemeMode::Auto;
    const std::string w = qorva_base::to_ascii_lowercase(words[1]);
    if (w == "dark") return ThemeMode::Dark;
    if (w == "light") return ThemeMode::Light;
    return ThemeMode::Auto;
}

std::string reopen_session(Surfaces& s, App& app, std::string_view id) {
    EngineBridge* engine = s.engine();
    if (engine == nullptr) return "Reopening a session needs a live session.";
    auto session = engine->find_session(id);
    if (!session) return fmt::format("No saved session matches `{}`. Type /resume to list recent sessions.", id);
    const std::string short_id = short_session_id(session->id);
    const std::size_t count = session->messages.size();
    Transcript shown = transcript_from_history(session->messages);
    engine->replace_conversation(std::move(session->messages));
    app.clear_transcript();
    app.reset_turn_state();
    app.transcript = std::move(shown.entries);
    app.tool_cards = std::move(shown.cards);
    s.model_override.reset();
    return fmt::format("Reopened session {} ({} messages). You can continue where it left off.", short_id, count);
}

std::string load_profile_live(Surfaces& s, App& app, std::string_view name) {
    std::optional<qorva_config::ProfileSummary> entry;
    for (auto& p : s.list_profiles())
        if (p.name == name) entry = p;
    EngineBridge* engine = s.engine();
    if (engine == nullptr) return "Loading a profile needs a live session.";
    const bool keep = app.status.mode_pinned;
    auto result = engine->rebind_profile(name, keep, s.model_override);
    if (!result) return fmt::format("Couldn't load profile `{}`: {}", name, result.error());
    if (entry) {
        if (!entry->provider.empty()) app.status.provider = entry->provider;
        if (!entry->model.empty()) {
            app.status.model = entry->model;
            s.model_override.reset();
        }
    }
    if (!keep) app.approval_mode = result->approval_mode;
    return fmt::format("Profile {} loaded — live, no restart. Takes effect on your next message.", name);
}

std::string switch_provider_live(Surfaces& s, App& app, std::string_view name) {
    EngineBridge* engine = s.engine();
    if (engine == nullptr) return "Switching providers needs a live session.";
    const bool keep = app.status.mode_pinned;
    auto result = engine->rebind_provider(name, keep);
    if (!result) return fmt::format("Couldn't switch to {} live: {}", name, result.error());
    app.status.provider = std::string(name);
    std::string suffix;
    if (auto model = provider_default_model(name)) {
        app.status.model = *model;
        s.model_override.reset();
        suffix = fmt::format(" (model {})", *model);
    }
    if (!keep) app.approval_mode = result->approval_mode;
    return fmt::format("Provider switched to {}{} — live, no restart. Takes effect on your next message.", name, suffix);
}

namespace {

void run_mode(Surfaces& s, App& app, const std::vector<std::string_view>& words) {
    qorva_config::ApprovalMode mode = next_approval_mode(app.approval_mode);
    if (words.size() >= 2) {
        auto parsed = parse_approval_mode(words[1]);
        if (!parsed) {
            app.push_notice(fmt::format("Unknown mode `{}` — use default, auto-edit, or force.", words[1]));
            return;
        }
        mode = *parsed;
    }
    app.push_notice(fmt::format("Mode → {}: {}.", approval_mode_name(mode), approval_mode_description(mode)));
    (void)s.apply_outcome(outcome::SetMode{mode}, app);
}

void run_model(Surfaces& s, App& app, const std::vector<std::string_view>& words) {
    const std::string provider = app.status.provider;
    if (words.size() >= 2) {
        const ModelChoice choice = resolve_model_choice(provider, words[1]);
        app.status.model = choice.model_id;
        s.model_override = choice.model_id;
        if (s.engine() != nullptr) s.engine()->set_model(choice.model_id);
        app.push_notice(fmt::format("Model → {} ({}). Takes effect on your next message.", choice.label, choice.model_id));
        return;
    }
    if (s.engine() == nullptr) {
        app.push_notice(models_panel(provider, app.status.model));
        return;
    }
    s.engine()->show_models();
    app.push_notice(fmt::format("Fetching models from {}…", provider.empty() ? "the active provider" : provider));
}

void run_mcp(Surfaces& s, App& app, const std::vector<std::string_view>& words) {
    if (words.size() >= 2 && words[1] == "add") {
        std::string target;
        for (std::size_t i = 3; i < words.size(); ++i) target += (target.empty() ? "" : " ") + std::string(words[i]);
        if (words.size() < 3 || target.empty()) {
            app.push_notice("Usage: /mcp add <name> <url-or-command>  (e.g. /mcp add docs https://docs.example.com/sse)");
            return;
        }
        if (s.engine() == nullptr) {
            app.push_notice("No engine attached. /mcp add needs a live session.");
            return;
        }
        s.engine()->add_mcp_server(std::string(words[2]), target);
        app.push_notice(fmt::format("Connecting MCP server '{}'…", words[2]));
        return;
    }
    const std::optional<EngineLists> lists = s.engine() ? std::optional<EngineLists>(s.engine()->panel_lists()) : std::nullopt;
    app.push_notice(mcp_servers_panel(lists ? &*lists : nullptr));
}

void run_resume(Surfaces& s, App& app, const std::vector<std::string_view>& words) {
    if (words.size() >= 2) {
        if (s.engine() != nullptr && s.turn_in_progress(app)) {
            app.push_notice("Finish or cancel the current turn (Esc) before reopening a session.");
            return;
        }
        app.push_notice(reopen_session(s, app, words[1]));
        return;
    }
    if (s.engine() == nullptr) {
        app.push_notice("No engine attached. Listing and resuming saved sessions needs a live session.");
        return;
    }
    app.push_notice(sessions_panel(s.engine()->list_sessions()));
}

void run_rewind(Surfaces& s, App& app, const std::vector<std::string_view>& words) {
    std::error_code ec;
    std::filesystem::path project = std::filesystem::current_path(ec);
    if (ec) project = ".";
    const CheckpointStore store(s.checkpoint_root ? s.checkpoint_root(app) : checkpoint_root(app), project);
    if (words.size() >= 2) {
        const std::string id(words[1]);
        auto restored = store.restore(id);
        // The files the model read may differ from what it was shown: its next read shows them.
        if (restored && s.engine() != nullptr) s.engine()->forget_served_reads();
        if (restored) {
            app.push_notice(fmt::format(
                "Restored the workspace to checkpoint `{}`. Files the agent touched are back to that snapshot.", id));
        } else if (restored.error().kind == RewindError::Kind::NotFound) {
            app.push_notice(fmt::format("{}. Run /rewind to list the checkpoints you can restore to.", restored.error().message));
        } else {
            app.push_notice(fmt::format("Restore failed: {}", restored.error().message));
        }
        return;
    }
    auto list = store.list();
    if (!list) {
        app.push_notice(fmt::format("Couldn't read checkpoints: {}", list.error().message));
        return;
    }
    app.push_notice(checkpoints_panel(*list));
}

void run_skill_command(Surfaces& s, App& app, std::string_view line, const std::string& name) {
    std::string_view skill = name;
    while (!skill.empty() && skill.front() == '/') skill.remove_prefix(1);
    if (s.engine() == nullptr) {
        app.push_notice(fmt::format("Command {} (no engine attached)", name));
        return;
    }
    for (const auto& info : s.engine()->panel_lists().skills) {
        if (!info.user_invocable || info.name != skill) continue;
        std::optional<std::string> args;
        const auto space = std::find_if(line.begin(), line.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
        if (space != line.end()) {
            const std::string rest(qorva_base::trim(std::string_view(&*space, static_cast<std::size_t>(line.end() - space))));
            if (!rest.empty()) args = rest;
        }
        s.engine()->run_skill(std::string(skill), args);
        app.push_notice(fmt::format("Running skill /{}…", skill));
        return;
    }
    submit_input(s, app, std::string(line));
}

} // namespace

bool run_slash_command(Surfaces& s, App& app, std::string_view line) {
    const std::string_view t = qorva_base::trim(line);
    if (t == "/cancel") {
        if (s.engine() != nullptr) s.engine()->cancel_turn();
        return false;
    }
    if (t == "/exit-plan-mode") {
        app.pending_plan.reset();
        if (s.engine() != nullptr) s.engine()->exit_plan_mode();
        return false;
    }
    const SlashParse parsed = parse_slash_input(s.slash_table, line);
    if (std::holds_alternative<slash_parse::Help>(parsed)) {
        app.push_notice(slash_help_text(s.slash_table));
        return false;
    }
    if (const auto* dym = std::get_if<slash_parse::DidYouMean>(&parsed)) {
        app.push_notice(fmt::format("Unknown command `{}` — did you mean `{}`?", dym->typed, dym->suggestion));
        return false;
    }
    if (const auto* other = std::get_if<slash_parse::Other>(&parsed)) {
        if (other->text.empty()) return false;
        if (other->text.front() != '/') submit_input(s, app, other->text);
        else app.push_notice(fmt::format("Unknown command: {}", other->text));
        return false;
    }
    const std::string name = std::get<slash_parse::Run>(parsed).name;
    s.frecency.record(name);
    if (s.frecency_file.empty()) (void)s.frecency.save();
    else (void)s.frecency.save_to(s.frecency_file);
    const auto words = words_of(line);
    EngineBridge* engine = s.engine();
    if (name == "/new") {
        app.clear_transcript();
        app.reset_turn_state();
        s.model_override.reset();
        if (engine != nullptr) engine->clear_conversation();
        app.push_notice("Started a new conversation.");
    } else if (name == "/quit" || name == "/exit") {
        app.should_quit = true;
        return true;
    } else if (name == "/compact") {
        if (engine == nullptr) app.push_notice("No engine attached.");
        else if (engine->turn_in_progress()) app.push_notice("Can't compact while a turn is in progress — try again when it's idle.");
        else engine->compact();
    } else if (name == "/resume") {
        run_resume(s, app, words);
    } else if (name == "/rewind") {
        run_rewind(s, app, words);
    } else if (name == "/model") {
        run_model(s, app, words);
    } else if (name == "/provider") {
        if (words.size() >= 2) {
            const std::string lowered = qorva_base::to_ascii_lowercase(words[1]);
            if (is_known_provider(lowered)) app.push_notice(switch_provider_live(s, app, lowered));
            else app.push_notice(providers_panel(app.status.provider, words[1]));
        } else {
            app.push_notice(providers_panel(app.status.provider, std::nullopt));
        }
    } else if (name == "/profile") {
        if (words.size() >= 2) app.push_notice(load_profile_live(s, app, words[1]));
        else app.push_notice(profiles_panel(s.list_profiles()));
    } else if (name == "/repomap") {
        if (engine == nullptr) {
            app.push_notice("No engine attached — /repomap needs a live session.");
        } else {
            engine->index_project();
            app.push_notice("Indexing the project…");
        }
    } else if (name == "/memory" || name == "/doctor" || name == "/tools") {
        s.switch_to(app, SurfaceKind::Diagnostics);
    } else if (name == "/cost") {
        app.push_notice(cost_panel(app.session_cost));
    } else if (name == "/mcp") {
        run_mcp(s, app, words);
    } else if (name == "/auth") {
        std::shared_ptr<const qorva_protocol::OutputSink> sink = engine != nullptr ? engine->ui_sink() : nullptr;
        app.push_notice(start_oauth_signin(line, sink, engine != nullptr ? &engine->runtime() : nullptr));
    } else if (name == "/skills") {
        const std::optional<EngineLists> lists = engine ? std::optional<EngineLists>(engine->panel_lists()) : std::nullopt;
        app.push_notice(skills_panel(lists ? &*lists : nullptr));
    } else if (name == "/plugins") {
        if (words.size() >= 2) {
            std::string message = s.plugins_command ? s.plugins_command(line)
                                                    : std::string("Installing and removing plugins is not available in this build.");
            if (!message.empty()) app.push_notice(std::move(message));
            s.open_plugins(app);
        } else {
            s.switch_to(app, SurfaceKind::Plugins);
        }
    } else if (name == "/hooks") {
        const std::optional<EngineLists> lists = engine ? std::optional<EngineLists>(engine->panel_lists()) : std::nullopt;
        app.push_notice(hooks_panel(lists ? &*lists : nullptr));
    } else if (name == "/voice") {
        if (engine == nullptr) app.push_notice("Voice capture unavailable — no engine attached.");
        else engine->toggle_voice();
    } else if (name == "/plan") {
        if (!app.pending_plan) app.pending_plan = PlanProposal{};
        if (engine != nullptr) engine->enter_plan_mode();
        s.switch_to(app, SurfaceKind::Plan);
    } else if (name == "/mode") {
        run_mode(s, app, words);
    } else if (name == "/theme") {
        s.set_theme(parse_theme_arg(line));
        app.push_notice(fmt::format("Theme switched to {}.", theme_mode_name(s.theme_mode)));
    } else if (name == "/config") {
        s.switch_to(app, SurfaceKind::Config);
    } else if (name == "/setup") {
        s.switch_to(app, SurfaceKind::Onboarding);
    } else if (name == "/replay") {
        app.push_notice(replay_notice());
    } else {
        run_skill_command(s, app, line, name);
    }
    (void)app.trim_transcript();
    return false;
}

} // namespace qorva_cli::tui
