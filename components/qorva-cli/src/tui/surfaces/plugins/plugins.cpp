/*
 * Lists installed plugins together with those the registry still offers, and carries out the
 * install and remove commands. Reloading builds one list, installed entries first, which the keys
 * move through and the drawing code splits under two headings. Enter changes nothing itself: it
 * returns a slash command as text. The functions at the end parse such a command, do the work
 * through the same kind of sources and answer with a message.
 */
#include <qorva_cli/tui/surfaces/plugins/plugins.hpp>

#include <qorva_cli/tui/text/fill.hpp>
#include <qorva_cli/tui/text/panel.hpp>

#include <qorva_base/text.hpp>
#include <qorva_config/paths.hpp>
#include <qorva_term/layout/layout.hpp>
#include <qorva_term/widgets/widgets.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace qorva_cli::tui {

using qorva_term::Constraint;
using qorva_term::Direction;
using qorva_term::KeyCode;
using qorva_term::Line;
using qorva_term::Modifier;
using qorva_term::Rect;
using qorva_term::Span;
using qorva_term::Style;

// Only builds the path, without checking that the directory exists. An empty home is an error
// because joining it would give the relative path "plugins", which depends on the working
// directory.
std::expected<std::filesystem::path, std::string> plugins_dir() {
    const auto home = qorva_config::config_home_dir();
    if (home.empty()) return std::unexpected(std::string("could not determine the data directory"));
    return home / "plugins";
}

// Rebuilds the list from scratch and keeps the rule that installed entries come before available
// ones. A directory or listing failure sets the error at once, but a registry failure is reported
// only when no installed plugin was found, so those can still be shown and removed without the
// registry.
void PluginsSurface::reload_plugin_list() {
    entries.clear();
    error.reset();
    std::set<std::string> installed;
    auto dir = m_sources.directory();
    if (!dir) {
        error = fmt::format("could not read installed plugins: {}", dir.error());
    } else if (auto listed = plugins::list_installed_plugins(*dir); !listed) {
        error = fmt::format("could not read installed plugins: {}", listed.error().display());
    } else {
        for (auto& manifest : *listed) {
            // The name is copied out before the manifest is moved into the entry, since it cannot
            // be relied on afterwards.
            installed.insert(manifest.name);
            entries.push_back(PluginEntry{std::move(manifest), false});
        }
    }
    if (auto registry = m_sources.registry(); !registry) {
        if (entries.empty()) error = fmt::format("could not read plugin registry: {}", registry.error().display());
    } else {
        auto known = std::move(*registry);
        // Only the registry part is sorted by name. Installed entries keep the order in which they
        // were listed, and the stable sort keeps registry entries with equal names in their
        // original order.
        std::stable_sort(known.begin(), known.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
        // With b installed and a registry of c, a, b, the sorted pass adds a and c as available
        // and skips b, so an installed plugin is not offered a second time.
        for (auto& manifest : known)
            if (!installed.contains(manifest.name)) entries.push_back(PluginEntry{std::move(manifest), true});
    }
    // Keeps the selection inside a list that has shrunk: index 4 becomes 2 when three entries
    // remain. The empty case is handled apart because size minus one would wrap.
    if (selected >= entries.size()) selected = entries.empty() ? 0 : entries.size() - 1;
}

// Movement is handled before the details check, so the arrows and k/j also work while the details
// box is open, and the box then shows the newly selected entry.
SurfaceOutcome PluginsSurface::handle_key(const qorva_term::Key& key, App&) {
    const bool up = key.code == KeyCode::Up || (key.code == KeyCode::Char && key.ch == U'k');
    const bool down = key.code == KeyCode::Down || (key.code == KeyCode::Char && key.ch == U'j');
    if (up) {
        if (selected > 0) --selected;
        return outcome::None{};
    }
    if (down) {
        // Written as selected + 1 rather than size - 1, which would wrap on an empty list and let
        // the selection run off.
        if (selected + 1 < entries.size()) ++selected;
        return outcome::None{};
    }
    // This has to come before the switch: with the box open, Esc closes only the box, while in the
    // switch it closes the whole overlay.
    if (details) {
        if (key.code == KeyCode::Esc || (key.code == KeyCode::Char && key.ch == U'i')) details = false;
        return outcome::None{};
    }
    switch (key.code) {
        case KeyCode::Enter: {
            // On an empty list the selection is 0 and so is the size, so this check guards the
            // index below.
            if (selected >= entries.size()) return outcome::None{};
            const PluginEntry& entry = entries[selected];
            // An available entry named foo gives "/plugins install foo" and an installed one
            // "/plugins remove foo". The words must stay ones that plugins_slash_command accepts.
            return outcome::RunCommand{
                fmt::format("/plugins {} {}", entry.available ? "install" : "remove", entry.manifest.name)};
        }
        case KeyCode::Esc: return outcome::CloseOverlay{};
        case KeyCode::Char:
            if (key.ch == U'i' && selected < entries.size()) details = true;
            else if (key.ch == U'r') reload_plugin_list();
            return outcome::None{};
        default: return outcome::None{};
    }
}

// Paints in layers: the list or the error fills the upper part, two hint rows stay at the bottom,
// and the details box goes last, on top of both.
void PluginsSurface::draw(qorva_term::Frame& frame, Rect area, App&, const Theme& theme) {
    if (area.empty()) return;
    auto& buf = frame.buffer;
    const Rect inner = panel_block(buf, area, " /plugins ", theme);
    if (inner.empty()) return;
    const auto parts = qorva_term::split(inner, Direction::Vertical, {Constraint::min(0), Constraint::length(2)});
    const Style surface = Style{}.bg(theme.surface);
    const bool has_selection = selected < entries.size();

    // A load error takes the place of the whole list, even if some entries were read.
    if (error) {
        draw_lines(buf, parts[0], wrap_trimmed({Line{{Span{*error, Style{}.fg(theme.error)}}}}, parts[0].width), surface);
    } else {
        const std::size_t installed =
            static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [](const auto& e) { return !e.available; }));
        const Style heading = Style{}.fg(theme.accent).add(Modifier::Bold), faint = Style{}.fg(theme.text_faint);
        auto available_heading = [&] {
            return Line{{Span{" "}, Span{"AVAILABLE", heading}, Span{"  "}, Span{"from registry", faint}}};
        };
        std::vector<Line> lines;
        lines.push_back(Line{{Span{" "}, Span{"INSTALLED", heading}, Span{"  "}, Span{fmt::format("{}", installed), faint}}});
        if (installed == 0) lines.push_back(Line{{Span{"   "}, Span{"no plugins installed yet", faint}}});
        bool seen_available = false;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const PluginEntry& entry = entries[i];
            // The heading goes in once, before the first available entry. This works only because
            // reload_plugin_list puts all installed entries first; a mixed list would show
            // installed ones under the wrong heading.
            if (entry.available && !seen_available) {
                seen_available = true;
                lines.emplace_back();
                lines.push_back(available_heading());
            }
            const bool on = i == selected;
            Line row{{Span{on ? "▸ " : "  ", Style{}.fg(theme.accent)},
                      entry.available ? Span{"+ ", Style{}.fg(theme.accent)} : Span{"✓ ", Style{}.fg(theme.success)},
                      Span{pad_chars(entry.manifest.name, 22), on ? Style{}.fg(theme.text).add(Modifier::Bold) : Style{}.fg(theme.text)},
                      Span{pad_chars(entry.manifest.version, 9), Style{}.fg(theme.text_muted)},
                      Span{entry.manifest.description, Style{}.fg(theme.text_muted)}},
                     Style{}.bg(on ? theme.border : theme.surface)};
            if (entry.manifest.requires_sandbox) row.spans.push_back(Span{"  ⚠ sandbox", Style{}.fg(theme.warning)});
            lines.push_back(std::move(row));
        }
        // The flag is still false when the list had no available entry, so the section is drawn
        // here with a placeholder and both headings appear either way.
        if (!seen_available) {
            lines.emplace_back();
            lines.push_back(available_heading());
            lines.push_back(Line{{Span{"   "}, Span{"nothing else in the registry", faint}}});
        }
        draw_lines(buf, parts[0], std::move(lines), surface);
    }

    // The selection test must come first, because the other branches index entries and an empty
    // list has nothing to index.
    const char* hint = !has_selection ? "⏎ install/remove" : entries[selected].available ? "⏎ install" : "⏎ remove";
    draw_lines(buf, parts[1],
               {Line{{Span{fmt::format(" {}   ", hint), Style{}.fg(theme.text)},
                      Span{"↑↓ move   i details   esc close", Style{}.fg(theme.text_muted)}}},
                Line{{Span{" installs to ~/…/quorvel-core/plugins · you can remove any plugin anytime",
                           Style{}.fg(theme.text_faint)}}}},
               surface);

    // The details flag can outlast the entry it was opened for if the list is rebuilt empty, so a
    // valid selection is required too.
    if (!details || !has_selection) return;
    const PluginEntry& entry = entries[selected];
    const Rect box = centred_rect(inner, 64, 14);
    // The list has already been painted into these cells, so they are cleared before the box is
    // drawn over them.
    qorva_term::draw_clear(buf, box);
    const Rect body = panel_block(buf, box, fmt::format(" {} — details ", entry.manifest.name), theme);
    if (body.empty()) return;
    std::string depends;
    for (const auto& d : entry.manifest.dependencies) depends += (depends.empty() ? "" : ", ") + d;
    auto label_row = [&](std::string_view label, std::string value) {
        return Line{{Span{pad_chars(label, 13), Style{}.fg(theme.text_faint)}, Span{std::move(value), Style{}.fg(theme.text)}}};
    };
    std::vector<Line> lines{
        label_row("name", entry.manifest.name),
        label_row("version", entry.manifest.version),
        label_row("does", entry.manifest.description),
        label_row("sandbox", entry.manifest.requires_sandbox ? "yes — runs under the sandboxed-tools surface"
                                                             : "no — runs in-process"),
        label_row("depends on", depends.empty() ? std::string("nothing") : depends),
        Line{},
        entry.available
            ? Line{{Span{"not installed — ⏎ installs it (reversible: remove anytime)", Style{}.fg(theme.accent)}}}
            : Line{{Span{"installed — ⏎ removes it (reversible: reinstall anytime)", Style{}.fg(theme.success)}}},
        Line{},
        Line{{Span{"i / esc — close details", Style{}.fg(theme.text_faint)}}},
    };
    draw_lines(buf, body, wrap_trimmed(lines, body.width), Style{}.bg(theme.surface_raised));
}

// Success, failure and wrong usage all come back as message text, so a caller cannot tell them
// apart by type. No words at all give an empty string. Words after the name are ignored: "install
// foo bar" installs foo.
std::string plugins_slash_command(std::string_view args, const PluginSources& sources) {
    const auto words = qorva_base::split_whitespace(args);
    if (words.empty()) return "";
    const std::string_view sub = words[0];
    const std::optional<std::string_view> name = words.size() > 1 ? std::optional(words[1]) : std::nullopt;
    if (sub == "install" || sub == "add") {
        if (!name) return "usage: /plugins install <name>";
        auto dir = sources.directory();
        if (!dir) return fmt::format("could not locate the plugin directory: {}", dir.error());
        // The registry is loaded only after the directory is known, so a missing directory ends
        // the command before that work is done.
        auto registry = sources.registry();
        if (!registry) return fmt::format("could not load the plugin registry: {}", registry.error().display());
        if (auto done = plugins::install_plugin(*registry, *name, *dir); !done)
            return fmt::format("Could not install `{}`: {}", *name, done.error().display());
        return fmt::format("Installed plugin `{}`.", *name);
    }
    if (sub == "remove" || sub == "rm" || sub == "uninstall") {
        if (!name) return "usage: /plugins remove <name>";
        // Removal needs just the directory and the name, so it works even when the registry cannot
        // be read.
        auto dir = sources.directory();
        if (!dir) return fmt::format("could not locate the plugin directory: {}", dir.error());
        if (auto done = plugins::remove_plugin(*dir, *name); !done)
            return fmt::format("Could not remove `{}`: {}", *name, done.error().display());
        return fmt::format("Removed plugin `{}`.", *name);
    }
    return fmt::format("unknown /plugins subcommand `{}` — use install|remove <name>", sub);
}

// Cuts off the command word and passes on the rest: "/plugins install foo" becomes " install foo".
// Leading blanks are trimmed first, or the search would stop at the first character and the
// command word itself would be taken as the subcommand. A line without any blank passes empty
// arguments.
std::string plugins_command_line(std::string_view line, const PluginSources& sources) {
    line = qorva_base::trim_start(line);
    const std::size_t end = line.find_first_of(" \t\r\n");
    return plugins_slash_command(end == std::string_view::npos ? std::string_view() : line.substr(end), sources);
}

} // namespace qorva_cli::tui
