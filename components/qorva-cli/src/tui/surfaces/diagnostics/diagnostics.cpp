#include <qorva_cli/tui/surfaces/diagnostics/diagnostics.hpp>

#include <qorva_cli/tui/text/fill.hpp>
#include <qorva_cli/tui/text/panel.hpp>

#include <qorva_memory/paths/paths.hpp>
#include <qorva_term/layout/layout.hpp>
#include <qorva_term/widgets/widgets.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace qorva_cli::tui {

using qorva_term::Constraint;
using qorva_term::Direction;
using qorva_term::KeyCode;
using qorva_term::Line;
using qorva_term::Modifier;
using qorva_term::Rect;
using qorva_term::Span;
using qorva_term::Style;

namespace {

constexpr const char* kTabs[] = {"/doctor", "/cost", "/memory"};

bool is_error_text(std::string_view text) {
    return text.starts_with("Error [") || text.starts_with("Error:") || text.starts_with("Turn ended unexpectedly") ||
           text.starts_with("Rate limit") || text.starts_with("Budget exceeded ");
}

Line check_row_line(CheckRowStatus status, std::string_view name, std::string_view detail, const Theme& theme) {
    const char* mark = status == CheckRowStatus::Ok ? " ● " : status == CheckRowStatus::Warn ? " ▲ " : " ✕ ";
    const Colour colour = status == CheckRowStatus::Ok     ? theme.success
                          : status == CheckRowStatus::Warn ? theme.warning
                                                           : theme.error;
    return Line{{Span{mark, Style{}.fg(colour).add(Modifier::Bold)}, Span{pad_chars(name, 22), Style{}.fg(theme.text)},
                 Span{std::string(detail), Style{}.fg(theme.text_muted)}}};
}

void push_heading_line(std::vector<Line>& lines, Colour colour, std::string text) {
    lines.push_back(Line{{Span{std::move(text), Style{}.fg(colour).add(Modifier::Bold)}}});
}

std::string_view integration_variable(std::string_view name) {
    for (const auto& key : INTEGRATION_KEYS)
        if (key.name == name) return key.variable;
    return {};
}

/// Draws `lines` wrapped and trimmed into the area on the surface colour.
void draw_wrapped(qorva_term::Buffer& buf, Rect area, const std::vector<Line>& lines, const Theme& theme) {
    draw_lines(buf, area, wrap_trimmed(lines, area.width), Style{}.bg(theme.surface));
}

} // namespace

CheckRow provider_check_row(const qorva_providers::health::ProviderHealth& health) {
    using qorva_providers::health::ProviderHealthStatus;
    const CheckRowStatus status = health.status == ProviderHealthStatus::Reachable ? CheckRowStatus::Ok
                                  : health.status == ProviderHealthStatus::NoKey   ? CheckRowStatus::Warn
                                                                                   : CheckRowStatus::Fail;
    return CheckRow{health.provider, health.detail, status};
}

std::vector<std::string> recent_error_texts(const std::vector<TranscriptEntry>& transcript) {
    std::vector<std::string> out;
    for (auto entry = transcript.rbegin(); entry != transcript.rend() && out.size() < 10; ++entry) {
        if (entry->role != TranscriptRole::System) continue;
        for (const auto& block : entry->blocks) {
            const auto* text = std::get_if<TextBlock>(&block);
            if (text != nullptr && is_error_text(text->text)) {
                out.push_back(text->text);
                break;
            }
        }
    }
    return out;
}

DiagnosticsSurface::DiagnosticsSurface(DiagnosticsSources sources) : m_sources(std::move(sources)) {}

const qorva_base::Environment& DiagnosticsSurface::env() const {
    return m_sources.env != nullptr ? *m_sources.env : qorva_base::process_environment();
}

void DiagnosticsSurface::on_enter(App&) {
    spawn_diagnostics_probes();
    load_memory_entries();
}

SurfaceOutcome DiagnosticsSurface::on_tick(App&) {
    (void)collect_probe_rows();
    return outcome::None{};
}

void DiagnosticsSurface::spawn_diagnostics_probes() {
    // A run that is still going is dropped: its thread ends on its own and its rows are lost.
    if (m_probes) m_probes->abandon();
    m_probes = std::make_unique<DiagnosticsProbes>(m_sources.runner);
}

bool DiagnosticsSurface::collect_probe_rows() {
    if (!m_probes) return false;
    auto rows = m_probes->take();
    if (!rows) return false;
    m_probes.reset();
    doctor_rows = std::move(rows->doctor);
    provider_rows.clear();
    for (const auto& health : rows->providers) provider_rows.push_back(provider_check_row(health));
    integration_rows = std::move(rows->integrations);
    loaded = true;
    return true;
}

std::optional<std::filesystem::path> DiagnosticsSurface::project_root() const {
    if (m_sources.project_root) return m_sources.project_root();
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return std::nullopt;
    return cwd;
}

std::optional<std::filesystem::path> DiagnosticsSurface::memory_dir() const {
    const auto root = project_root();
    if (!root) return std::nullopt;
    return qorva_memory::project_auto_memory_dir(*root, env());
}

void DiagnosticsSurface::load_memory_entries() {
    const auto root = project_root();
    memory_entries = root ? memory_entry_rows(*root, env()) : std::vector<MemoryEntryRow>{};
    selected = memory_entries.empty() ? 0 : std::min(selected, memory_entries.size() - 1);
    confirm_delete.reset();
}

void DiagnosticsSurface::delete_selected(App& app) {
    if (memory_entries.empty()) {
        confirm_delete.reset();
        return;
    }
    if (confirm_delete != selected) {
        confirm_delete = selected;
        return;
    }
    confirm_delete.reset();
    const MemoryEntryRow& entry = memory_entries[std::min(selected, memory_entries.size() - 1)];
    const auto dir = memory_dir();
    auto removed = dir ? remove_memory_file(*dir, entry.path)
                       : std::expected<void, std::string>(std::unexpected(std::string("no memory directory")));
    std::string notice = removed ? fmt::format("Deleted memory entry `{}`", entry.name)
                                 : fmt::format("Failed to delete memory entry `{}`: {}", entry.name, removed.error());
    load_memory_entries();
    app.push_notice(std::move(notice));
}

SurfaceOutcome DiagnosticsSurface::handle_key(const qorva_term::Key& key, App& app) {
    const bool del = key.code == KeyCode::Delete || (key.code == KeyCode::Char && key.ch == U'd');
    if (!del) confirm_delete.reset();
    const bool memory = page == DiagnosticsPage::Memory;
    if (del) {
        if (memory) delete_selected(app);
        return outcome::None{};
    }
    switch (key.code) {
        case KeyCode::Tab: page = static_cast<DiagnosticsPage>((static_cast<int>(page) + 1) % 3); break;
        case KeyCode::BackTab: page = static_cast<DiagnosticsPage>((static_cast<int>(page) + 2) % 3); break;
        case KeyCode::Down:
            if (memory && !memory_entries.empty()) selected = std::min(selected + 1, memory_entries.size() - 1);
            break;
        case KeyCode::Up:
            if (memory && !memory_entries.empty() && selected > 0) --selected;
            break;
        case KeyCode::Char:
            switch (key.ch) {
                case U'1': page = DiagnosticsPage::Doctor; break;
                case U'2': page = DiagnosticsPage::Cost; break;
                case U'3': page = DiagnosticsPage::Memory; break;
                case U'r':
                    if (page == DiagnosticsPage::Doctor) spawn_diagnostics_probes();
                    break;
                case U'j':
                    if (memory && !memory_entries.empty()) selected = std::min(selected + 1, memory_entries.size() - 1);
                    break;
                case U'k':
                    if (memory && !memory_entries.empty() && selected > 0) --selected;
                    break;
                default: break;
            }
            break;
        default: break;
    }
    return outcome::None{};
}

void DiagnosticsSurface::draw(qorva_term::Frame& frame, Rect area, App& app, const Theme& theme) {
    if (area.empty()) return;
    // Rows that arrived since the last tick show at once.
    (void)collect_probe_rows();
    auto& buf = frame.buffer;
    const auto parts = qorva_term::split(area, Direction::Vertical, {Constraint::length(1), Constraint::min(0)});
    Line tabs;
    for (std::size_t i = 0; i < 3; ++i) {
        if (i > 0) tabs.spans.push_back(Span{"  "});
        const bool on = static_cast<std::size_t>(page) == i;
        tabs.spans.push_back(Span{fmt::format(" {} ", kTabs[i]),
                                  on ? Style{}.fg(theme.accent).add(Modifier::Bold) : Style{}.fg(theme.text_faint)});
    }
    draw_lines(buf, parts[0], {std::move(tabs)}, Style{}.bg(theme.surface));

    const Rect rest = parts[1];
    const Style faint = Style{}.fg(theme.text_faint), muted = Style{}.fg(theme.text_muted), text = Style{}.fg(theme.text);
    if (page == DiagnosticsPage::Cost) {
        const Rect inner = panel_block(buf, rest, " /cost — session token usage · spend ", theme);
        if (inner.empty()) return;
        if (!app.session_cost) {
            draw_wrapped(buf, inner, {Line{{Span{"No cost recorded yet — spend appears here once a session runs.", faint}}}},
                         theme);
            return;
        }
        const CostReport& cost = *app.session_cost;
        std::vector<Line> lines{
            Line{{Span{"  session  ", muted}, Span{cost.session_id, text}}},
            Line{{Span{"  total    ", muted},
                  Span{fmt::format("${:.4f}", cost.total_cost_usd), Style{}.fg(theme.accent).add(Modifier::Bold)},
                  Span{fmt::format("   ({} turns)", cost.per_turn.size()), faint}}},
            Line{},
        };
        for (const auto& turn : cost.per_turn)
            lines.push_back(Line{{Span{fmt::format("  turn {:>3}  ", turn.turn), faint},
                                  Span{pad_chars(fmt::format("{} · {}", turn.provider, turn.model), 24), muted},
                                  Span{fmt::format("${:.4f}", turn.cost_usd), text}}});
        if (cost.per_turn.empty())
            lines.push_back(Line{{Span{"  (no per-turn breakdown available for this session)", faint}}});
        draw_wrapped(buf, inner, lines, theme);
        return;
    }
    if (page == DiagnosticsPage::Memory) {
        const Rect inner = panel_block(buf, rest, " /memory — long-term memory contents ", theme);
        if (inner.empty()) return;
        if (memory_entries.empty()) {
            draw_wrapped(buf, inner,
                         {Line{{Span{"Long-term memory is empty — entries appear here as they accumulate.", faint}}}}, theme);
            return;
        }
        std::vector<Line> lines;
        for (std::size_t i = 0; i < memory_entries.size(); ++i) {
            const bool on = i == selected;
            const auto& entry = memory_entries[i];
            lines.push_back(Line{{Span{on ? " › " : "   ", Style{}.fg(theme.accent)},
                                  Span{fmt::format("[{}] ", pad_chars(entry.kind, 9)), faint}, Span{entry.description, text}},
                                 Style{}.bg(on ? theme.border : theme.surface)});
        }
        lines.emplace_back();
        if (confirm_delete && *confirm_delete == selected) {
            const std::string name = selected < memory_entries.size() ? memory_entries[selected].name : "this entry";
            lines.push_back(Line{{Span{fmt::format("  press d again to delete {} · cannot be undone", name),
                                       Style{}.fg(theme.error).add(Modifier::Bold)}}});
            lines.push_back(Line{{Span{"  any other key cancels", faint}}});
        } else {
            lines.push_back(Line{{Span{"  ↑/↓ select · d delete · 1 doctor · 2 cost · 3 memory · esc workspace", faint}}});
        }
        draw_lines(buf, inner, std::move(lines), Style{}.bg(theme.surface));
        return;
    }

    const Rect inner = panel_block(buf, rest, " /doctor — system · providers · tools · errors · tokens ", theme);
    if (inner.empty()) return;
    if (probes_running() || (!loaded && doctor_rows.empty())) {
        draw_wrapped(buf, inner, {Line{{Span{"Running system checks…", faint}}}}, theme);
        return;
    }
    std::vector<Line> lines;
    push_heading_line(lines, theme.text_faint, "SYSTEM");
    for (const auto& row : doctor_rows) lines.push_back(check_row_line(row.status, row.name, row.detail, theme));
    lines.emplace_back();
    push_heading_line(lines, theme.text_faint, "PROVIDERS");
    for (const auto& row : provider_rows) lines.push_back(check_row_line(row.status, row.name, row.detail, theme));
    if (provider_rows.empty()) lines.push_back(Line{{Span{"  no provider probes yet", faint}}});
    lines.emplace_back();
    push_heading_line(lines, theme.text_faint, "TOOLS");
    for (const auto& row : integration_rows) {
        const std::string_view variable = integration_variable(row.name);
        lines.push_back(row.set ? check_row_line(CheckRowStatus::Ok, row.name, fmt::format("yes · env {}", variable), theme)
                                : check_row_line(CheckRowStatus::Warn, row.name,
                                                 fmt::format("no · set {} to enable", variable), theme));
    }
    lines.emplace_back();
    push_heading_line(lines, theme.text_faint, "RECENT ERRORS");
    const auto errors = recent_error_texts(app.transcript.entries());
    for (const auto& e : errors) lines.push_back(Line{{Span{" ✕ ", Style{}.fg(theme.error)}, Span{e, muted}}});
    if (errors.empty()) lines.push_back(Line{{Span{"  none — clean session", faint}}});
    lines.emplace_back();
    push_heading_line(lines, theme.text_faint, "TOKEN BUDGET");
    if (app.context_tokens != 0 || app.context_window != 0 || app.stream_output_tokens != 0) {
        const std::uint64_t remaining = app.context_tokens > app.context_window ? 0 : app.context_window - app.context_tokens;
        lines.push_back(Line{{Span{"  model     ", muted},
                              Span{app.status.model.empty() ? std::string("(unknown)") : app.status.model, text}}});
        lines.push_back(Line{{Span{"  context   ", muted},
                              Span{fmt::format("{} / {} ({} remaining)", app.context_tokens, app.context_window, remaining),
                                   text}}});
        lines.push_back(Line{{Span{"  last turn ", muted},
                              Span{fmt::format("↑ {} output tokens", app.stream_output_tokens), text}}});
    } else {
        lines.push_back(Line{{Span{"  no usage recorded yet", faint}}});
    }
    lines.emplace_back();
    lines.push_back(Line{{Span{"  r re-run · 1 doctor · 2 cost · 3 memory · esc workspace", faint}}});
    draw_wrapped(buf, inner, lines, theme);
}

} // namespace qorva_cli::tui
