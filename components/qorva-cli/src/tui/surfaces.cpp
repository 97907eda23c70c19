/*
 * Turns App state into terminal rows, and turns keys, pastes and wheel events into changes to that
 * state or calls on the engine bridge. A key is offered to answer_approval() first; on Enter, the
 * composed text goes to a waiting question, to run_slash_command() or to queue_or_send_message(),
 * which holds one message while a turn runs. draw() rebuilds the transcript from entries and tool
 * cards, wraps it and picks the visible slice from m_scroll_back, the number of rows above the
 * bottom. It also stores m_viewport, so the page keys move by the height of the last drawn frame.
 * m_bridge may be null, and each use of it is guarded.
 */
#include <qorva_cli/tui/surfaces.hpp>

#include <qorva_cli/tui/history.hpp>
#include <qorva_cli/tui/permission.hpp>

#include <qorva_base/text.hpp>
#include <qorva_term/layout/layout.hpp>
#include <qorva_term/tty/tty.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace qorva_cli::tui {

using qorva_term::Color;
using qorva_term::KeyCode;
using qorva_term::Line;
using qorva_term::Modifier;
using qorva_term::Span;
using qorva_term::Style;

namespace {

const Style kUser = Style{}.fg(Color::indexed(6)).add(Modifier::Bold);
const Style kAgent = Style{}.fg(Color::indexed(5)).add(Modifier::Bold);
const Style kSystem = Style{}.fg(Color::indexed(8));
const Style kMuted = Style{}.fg(Color::indexed(8));

std::string_view status_word(ToolCardStatus s) {
    switch (s) {
        case ToolCardStatus::AwaitingApproval: return "waiting";
        case ToolCardStatus::Running: return "running";
        case ToolCardStatus::Done: return "done";
        case ToolCardStatus::Failed: return "failed";
        case ToolCardStatus::Cancelled: return "cancelled";
    }
    return "";
}

Style status_style(ToolCardStatus s) {
    switch (s) {
        case ToolCardStatus::AwaitingApproval: return Style{}.fg(Color::indexed(3)).add(Modifier::Bold);
        case ToolCardStatus::Running: return Style{}.fg(Color::indexed(4));
        case ToolCardStatus::Done: return Style{}.fg(Color::indexed(2));
        case ToolCardStatus::Failed: return Style{}.fg(Color::indexed(1));
        case ToolCardStatus::Cancelled: return kMuted;
    }
    return {};
}

// Splits `text` at newlines and puts the label on the first row only; later rows get as many
// spaces as the label has bytes. With "agent " and "a\nb" the rows are "agent a" and "      b".
// Empty text still gives one row, so the label shows, and a trailing newline adds an empty last
// row.
void push_text(std::vector<Line>& out, std::string_view label, Style label_style, std::string_view text) {
    bool first = true;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        std::string row(text.substr(start, end - start));
        // A tab takes a varying number of columns on a terminal, so each one becomes a single
        // space before the row is laid out.
        std::replace(row.begin(), row.end(), '\t', ' ');
        Line line;
        line.spans.push_back(Span{first ? std::string(label) : std::string(label.size(), ' '), label_style});
        line.spans.push_back(Span{std::move(row), {}});
        out.push_back(std::move(line));
        first = false;
        // The loop condition lets `start` equal the size so that the empty piece after a final
        // newline is emitted; this break ends the loop once the last piece is out.
        if (end == text.size()) break;
        start = end + 1;
    }
}

std::string_view role_label(TranscriptRole role) {
    switch (role) {
        case TranscriptRole::User: return "you  ";
        case TranscriptRole::Assistant: return "agent ";
        case TranscriptRole::System: return "  ·  ";
    }
    return "";
}

Style role_style(TranscriptRole role) {
    return role == TranscriptRole::User ? kUser : role == TranscriptRole::Assistant ? kAgent : kSystem;
}

// Draws one title row, then at most one body: the permission prompt while the card waits for an
// answer, otherwise its output. Compact mode hides output but not the prompt, so a question stays
// visible in either mode.
void push_card(std::vector<Line>& out, const App& app, const ToolCard& card, std::uint16_t width) {
    Line row;
    row.spans.push_back(Span{"  ⚒ ", kMuted});
    row.spans.push_back(Span{card.tool_name, Style{}.add(Modifier::Bold)});
    if (!card.summary.empty()) row.spans.push_back(Span{" " + card.summary, {}});
    row.spans.push_back(Span{fmt::format("  [{}]", status_word(card.status)), status_style(card.status)});
    out.push_back(std::move(row));
    if (card.status == ToolCardStatus::AwaitingApproval) {
        for (auto& line : render_permission_prompt(card, PromptContext{.width = width, .prefix = std::nullopt,
                                                                       .offer_always = true, .expanded = false}))
            out.push_back(std::move(line));
    } else if (!app.compact_tool_cards && card.output) {
        push_text(out, "    ", kMuted, *card.output);
    }
}

} // namespace

// Rebuilds every row from the app state on each call and keeps nothing between calls. Cards live
// in app.tool_cards and entries refer to them by call id, so a status change shows on the next
// call without touching the transcript.
std::vector<Line> transcript_lines(const App& app, std::uint16_t width) {
    std::vector<Line> out;
    for (const auto& entry : app.transcript) {
        const std::string_view label = role_label(entry.role);
        const Style style = role_style(entry.role);
        // Tracks whether the role label has been used. Only text and thinking blocks use it up, so
        // an entry that starts with a tool call still gets its label on the first text that
        // follows. Later text blocks are indented by six spaces instead.
        bool labelled = false;
        for (const auto& block : entry.blocks) {
            const std::string_view lead = labelled ? std::string_view("      ") : label;
            if (const auto* text = std::get_if<TextBlock>(&block)) {
                push_text(out, lead, style, text->text);
                labelled = true;
            } else if (const auto* thinking = std::get_if<ThinkingBlock>(&block)) {
                push_text(out, lead, style, fmt::format("▶ Thought: {}s", thinking->elapsed_secs));
                labelled = true;
            } else if (const auto* sources = std::get_if<SourcesBlock>(&block)) {
                for (const auto& url : sources->urls) push_text(out, "      ", kMuted, "↗ " + url);
            } else if (const auto* files = std::get_if<FilesBlock>(&block)) {
                for (const auto& path : files->paths) push_text(out, "      ", kMuted, "± " + path);
            } else if (const auto* call = std::get_if<ToolCallBlock>(&block)) {
                // The first card with a matching id is drawn. If none matches, the block adds no
                // row.
                for (const auto& card : app.tool_cards)
                    if (card.call_id == call->call_id) {
                        push_card(out, app, card, width);
                        break;
                    }
            }
        }
        out.push_back(Line{});
    }
    // Cards that no entry names (an egress question) still need their answer.
    for (const auto& card : app.tool_cards) {
        if (card.status != ToolCardStatus::AwaitingApproval) continue;
        bool shown = false;
        // Searches the whole transcript for a block naming this card, so a waiting card already
        // drawn in its entry isn't repeated at the bottom.
        for (const auto& entry : app.transcript)
            for (const auto& block : entry.blocks)
                if (const auto* call = std::get_if<ToolCallBlock>(&block); call && call->call_id == card.call_id)
                    shown = true;
        if (!shown) push_card(out, app, card, width);
    }
    // Text still arriving is not yet an entry, so it goes last, below the waiting cards.
    if (app.streaming && !app.stream_text.empty()) push_text(out, "agent ", kAgent, app.stream_text);
    return out;
}

// Records the text in history, shows it in the transcript and hands it to the engine. Without a
// bridge the message still appears, followed by a notice, and the counter stays as it was.
void submit_input(App& app, std::string text, EngineBridge* bridge, std::uint64_t& submissions) {
    // Blank text and an exact repeat of the newest entry are not recorded. Sending "a", "a", "b",
    // "a" leaves "a", "b", "a". Past 50 entries the oldest is dropped.
    if (!qorva_base::trim(text).empty() && (app.input_history.empty() || app.input_history.back() != text)) {
        app.input_history.push_back(text);
        if (app.input_history.size() > 50) app.input_history.pop_front();
    }
    // The stored position is an index into input_history, which may just have grown or lost its
    // front entry, so browsing starts again from the newest.
    app.history_position.reset();
    app.transcript.push_back(TranscriptEntry{TranscriptRole::User, {TextBlock{text}}});
    if (bridge == nullptr) {
        app.push_notice("(no engine attached — message not sent)");
        return;
    }
    // Incremented before use, so each submission gets a new id: a counter at 4 gives "tui-5". The
    // text is moved here, which is why the history and transcript copies are made earlier.
    ++submissions;
    bridge->submit_turn(std::move(text), fmt::format("tui-{}", submissions));
}

// Either signal is enough: the UI may be streaming, or the engine may report a turn that has no
// streaming text on screen.
bool Surfaces::busy(const App& app) const {
    return app.streaming || (m_bridge && m_bridge->turn_in_progress());
}

// The queue is a single slot. A second message sent during the same turn overwrites the first, and
// the notice says so.
void Surfaces::queue_or_send_message(std::string text, App& app) {
    if (busy(app)) {
        const bool replacing = app.queued_message.has_value();
        app.queued_message = std::move(text);
        app.push_notice(replacing ? "Replaced the queued message — it will be sent when this turn ends."
                                  : "Message queued — it will be sent when this turn ends.");
        return;
    }
    submit_input(app, std::move(text), m_bridge.get(), m_submissions);
}

// Returns the first waiting card in list order, so several questions are answered one after
// another in that order. The pointer refers into app.tool_cards and must not be kept across a
// change to that list.
ToolCard* Surfaces::pending_card(App& app) {
    for (auto& card : app.tool_cards)
        if (card.status == ToolCardStatus::AwaitingApproval) return &card;
    return nullptr;
}

// Returns true when the key was used up as an answer; on false, handle_key() goes on to treat it
// as ordinary input. Only an unmodified lower-case y, a or n counts, and only while the composer
// is empty.
bool Surfaces::answer_approval(const qorva_term::Key& key, App& app) {
    ToolCard* card = pending_card(app);
    if (card == nullptr || key.code != KeyCode::Char || key.modifiers != 0) return false;
    // A question takes its answer from the composer; y / a / n are letters of that answer.
    if (card->tool_name == "AskUserQuestion") return false;
    const char32_t c = key.ch;
    if (c != U'y' && c != U'a' && c != U'n') return false;
    if (!m_composer.value().empty()) return false; // typing a message: the letters are text
    if (c == U'n') {
        if (m_bridge) m_bridge->deny_approval(card->call_id, "denied by the user");
        card->status = ToolCardStatus::Cancelled;
    } else {
        qorva_protocol::ApprovalScope scope = qorva_protocol::ApprovalScope::once();
        // `a` widens the scope beyond this one call. For Bash it covers a prefix derived from the
        // command in the card's summary, not every shell command; for other tools it is an
        // unrestricted "always". `y` keeps the one-time scope.
        if (c == U'a')
            scope = card->tool_name == "Bash"
                        ? qorva_protocol::ApprovalScope::always_prefix(suggested_prefix(qorva_base::trim(card->summary)))
                        : qorva_protocol::ApprovalScope::always();
        if (m_bridge) m_bridge->approve(card->call_id, std::nullopt, scope);
        card->status = ToolCardStatus::Running;
    }
    // This card's status has already changed above, so the search finds another waiting card if
    // there is one. The flag is cleared once none is left.
    if (pending_card(app) == nullptr) app.approval_pending = false;
    return true;
}

// Approval letters must be tried before the switch, otherwise y, a and n would be inserted into
// the composer. What follows assumes that the key isn't such an answer.
void Surfaces::handle_key(const qorva_term::Key& key, App& app) {
    using Edit = qorva_term::TextInput::Edit;
    if (answer_approval(key, app)) return;
    const bool ctrl = (key.modifiers & qorva_term::Control) != 0;
    const bool alt = (key.modifiers & qorva_term::Alt) != 0;
    switch (key.code) {
        case KeyCode::Esc:
            // Esc undoes one thing at a time: with a card waiting it denies that card and leaves
            // the turn alone. With no card waiting it cancels the running turn, and when idle it
            // does nothing.
            if (ToolCard* card = pending_card(app)) {
                if (m_bridge) m_bridge->deny_approval(card->call_id, "cancelled by the user");
                card->status = ToolCardStatus::Cancelled;
                return;
            }
            if (busy(app)) (void)run_slash_command("/cancel", app);
            return;
        case KeyCode::Enter: {
            if (alt) {
                m_composer.insert("\n");
                return;
            }
            std::string text = m_composer.take();
            if (qorva_base::trim(text).empty()) return;
            // Sending jumps back to the newest row, so the reply is in view. Blank input returned
            // earlier and leaves the scroll position as it was.
            m_scroll_back = 0;
            // Comes before the slash check, so an answer such as "/tmp" goes to the question and
            // isn't run as a command. The typed text travels as the second argument of approve(),
            // where a plain approval passes nullopt.
            if (ToolCard* card = pending_card(app); card && card->tool_name == "AskUserQuestion") {
                if (m_bridge) m_bridge->approve(card->call_id, text, qorva_protocol::ApprovalScope::once());
                card->status = ToolCardStatus::Running;
                return;
            }
            if (text.starts_with("/")) {
                if (run_slash_command(text, app)) app.should_quit = true;
                return;
            }
            queue_or_send_message(std::move(text), app);
            return;
        }
        case KeyCode::Backspace: m_composer.apply(alt || ctrl ? Edit::DeleteWordLeft : Edit::Backspace); return;
        case KeyCode::Delete: m_composer.apply(Edit::Delete); return;
        case KeyCode::Left: m_composer.apply(ctrl || alt ? Edit::WordLeft : Edit::Left); return;
        case KeyCode::Right: m_composer.apply(Edit::Right); return;
        case KeyCode::Home: m_composer.apply(Edit::Home); return;
        case KeyCode::End: m_composer.apply(Edit::End); return;
        // Pages overlap by one row: a 20-row viewport moves 19. There is no upper limit here
        // because draw() clamps the offset to the oldest row.
        case KeyCode::PageUp: m_scroll_back += std::max<std::uint32_t>(1, m_viewport - 1); return;
        case KeyCode::PageDown:
            // The offset is unsigned, so the step is cut to what is left; subtracting 19 from 5
            // would wrap to a huge value.
            m_scroll_back -= std::min(m_scroll_back, std::max<std::uint32_t>(1, m_viewport - 1));
            return;
        case KeyCode::Up:
        case KeyCode::Down: {
            if (app.input_history.empty()) return;
            // Positions run from 0, the oldest, to size(), which stands for the empty line after
            // the newest. With three entries, Up goes 3 to 2 and shows the newest; Down goes back
            // to 3 and empties the composer. Both ends stop instead of wrapping around.
            std::size_t pos = app.history_position.value_or(app.input_history.size());
            if (key.code == KeyCode::Up && pos > 0) --pos;
            if (key.code == KeyCode::Down && pos < app.input_history.size()) ++pos;
            app.history_position = pos;
            m_composer.set_value(pos < app.input_history.size() ? app.input_history[pos] : std::string());
            return;
        }
        case KeyCode::F:
            if (key.function == 4) {
                app.mouse_capture = !app.mouse_capture;
                if (write_terminal) write_terminal(app.mouse_capture ? qorva_term::mouse_on() : qorva_term::mouse_off());
            }
            return;
        case KeyCode::Char:
            // Ctrl combinations end here even when unassigned, so their letter isn't typed into
            // the composer.
            if (ctrl) {
                if (key.ch == U'u') m_composer.apply(Edit::ClearToStart);
                else if (key.ch == U'a') m_composer.apply(Edit::Home);
                else if (key.ch == U'e') m_composer.apply(Edit::End);
                else if (key.ch == U'w') m_composer.apply(Edit::DeleteWordLeft);
                else if (key.ch == U'o') app.compact_tool_cards = !app.compact_tool_cards;
                return;
            }
            {
                // Encodes the code point as one to four UTF-8 bytes, with the lead byte holding
                // the high bits and each later byte six more. U+00E9 takes the second branch: 0xC0
                // | 3 is C3 and 0x80 | 0x29 is A9.
                std::string utf8;
                const char32_t c = key.ch;
                if (c < 0x80) utf8 += static_cast<char>(c);
                else if (c < 0x800) { utf8 += static_cast<char>(0xC0 | (c >> 6)); utf8 += static_cast<char>(0x80 | (c & 0x3F)); }
                else if (c < 0x10000) { utf8 += static_cast<char>(0xE0 | (c >> 12)); utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F)); utf8 += static_cast<char>(0x80 | (c & 0x3F)); }
                else { utf8 += static_cast<char>(0xF0 | (c >> 18)); utf8 += static_cast<char>(0x80 | ((c >> 12) & 0x3F)); utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F)); utf8 += static_cast<char>(0x80 | (c & 0x3F)); }
                m_composer.insert(utf8);
            }
            return;
        default: return;
    }
}

// Pasted line breaks become spaces, so a multi-line paste arrives as one line and a newline in it
// can't act as Enter. The text goes into the composer and waits there to be sent.
void Surfaces::handle_paste(std::string_view text, App&) {
    std::string flat;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            flat += ' ';
            // Skips the LF of a CRLF pair so that it yields one space: "a\r\nb" becomes "a b",
            // while "a\n\nb" keeps two.
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else if (text[i] == '\n') {
            flat += ' ';
        } else {
            flat += text[i];
        }
    }
    m_composer.insert(flat);
}

void Surfaces::handle_mouse(const qorva_term::Mouse& mouse, App&) {
    if (mouse.kind == qorva_term::MouseKind::ScrollUp) m_scroll_back += 3;
    // Limits the step to the remaining offset, so scrolling down from 2 lands on 0 and the
    // unsigned value doesn't wrap.
    if (mouse.kind == qorva_term::MouseKind::ScrollDown) m_scroll_back -= std::min<std::uint32_t>(m_scroll_back, 3);
}

void Surfaces::on_tick(App& app) {
    const Instant now = app.now();
    // Finished subagents stay listed for 30 seconds after their recorded time. Once the map is
    // empty, pulse entry 5 is removed as well.
    std::erase_if(app.subagents_finished, [&](const auto& kv) { return now - kv.second >= std::chrono::seconds(30); });
    if (app.subagents_finished.empty()) app.pulses.erase(5);
}

// Returns true only for /quit and /exit, which handle_key() turns into should_quit; every other
// outcome, including an error notice, returns false. `line` must start with the command itself,
// without leading spaces, because the arguments are cut off by the command's length.
bool Surfaces::run_slash_command(std::string_view line, App& app) {
    const auto words = qorva_base::split_whitespace(line);
    if (words.empty()) return false;
    const std::string_view command = words.front();
    // "/model  foo " gives "foo", and a bare command gives an empty view. Like `words`, it points
    // into `line`, so calls that take over the text get a std::string copy.
    const std::string_view rest = qorva_base::trim(line.substr(command.size()));
    if (command == "/quit" || command == "/exit") return true;
    if (command == "/cancel") {
        if (m_bridge) m_bridge->cancel_turn();
        return false;
    }
    if (command == "/compact") {
        if (!m_bridge) app.push_notice("No engine attached.");
        else if (busy(app)) app.push_notice("Can't compact while a turn is in progress — try again when it's idle.");
        else m_bridge->compact();
        return false;
    }
    if (command == "/model") {
        if (!m_bridge) {
            app.push_notice("No engine attached.");
        } else if (rest.empty()) {
            m_bridge->show_models();
        } else {
            // The status is changed here so that the header shows the new name on the next draw,
            // without waiting for the engine.
            app.status.model = std::string(rest);
            m_bridge->set_model(std::string(rest));
            app.push_notice(fmt::format("Model → {} ({}). Takes effect on your next message.", rest,
                                        app.status.provider));
        }
        return false;
    }
    if (command == "/new") {
        app.clear_transcript();
        app.reset_turn_state();
        if (m_bridge) m_bridge->clear_conversation();
        app.push_notice("Started a new conversation.");
        return false;
    }
    if (command == "/plan") {
        if (!m_bridge) app.push_notice("No engine attached.");
        else m_bridge->enter_plan_mode();
        return false;
    }
    if (command == "/exit-plan-mode") {
        // The pending plan is dropped even when no engine is attached; only the bridge call
        // depends on one.
        app.pending_plan.reset();
        if (m_bridge) m_bridge->exit_plan_mode();
        return false;
    }
    if (command == "/resume") {
        if (!m_bridge) {
            app.push_notice("No engine attached.");
        } else if (rest.empty()) {
            const auto sessions = m_bridge->list_sessions();
            if (sessions.empty()) {
                app.push_notice("No saved sessions.");
            } else {
                std::string text = "Recent sessions (reopen with /resume <id>):";
                // Lists at most ten sessions, in the order the bridge returned them. Listing is
                // allowed during a turn; only reopening one is refused.
                for (std::size_t i = 0; i < sessions.size() && i < 10; ++i)
                    text += fmt::format("\n{} · {} messages · {}", sessions[i].id, sessions[i].message_count,
                                        sessions[i].summary);
                app.push_notice(std::move(text));
            }
        } else if (busy(app)) {
            app.push_notice("Can't reopen a session while a turn is in progress — try again when it's idle.");
        } else if (auto session = m_bridge->find_session(rest)) {
            // Built before anything is cleared and while the messages are still in `session`. A
            // failed lookup takes the other branch and leaves the current conversation untouched.
            const auto shown = transcript_from_history(session->messages);
            app.clear_transcript();
            app.reset_turn_state();
            app.transcript = shown.entries;
            app.tool_cards = shown.cards;
            // Must be read before the messages are moved into the bridge below, since the
            // moved-from vector can't be relied on to keep its size.
            const std::size_t count = session->messages.size();
            std::string short_id = session->id;
            // Shortens the id to eight bytes unless the ninth is a UTF-8 continuation byte, in
            // which case the cut would split a character and the whole id is kept. "3f9a12bc-77"
            // becomes "3f9a12bc".
            if (short_id.size() > 8 && (static_cast<unsigned char>(short_id[8]) & 0xC0) != 0x80) short_id.resize(8);
            m_bridge->replace_conversation(std::move(session->messages));
            app.push_notice(fmt::format("Reopened session {} ({} messages). You can continue where it left off.",
                                        short_id, count));
        } else {
            app.push_notice(fmt::format("No saved session matches `{}`. Type /resume to list recent sessions.", rest));
        }
        return false;
    }
    if (command == "/voice") {
        if (!m_bridge) app.push_notice("Voice capture unavailable — no engine attached.");
        else m_bridge->toggle_voice();
        return false;
    }
    if (command == "/repomap") {
        if (!m_bridge) {
            app.push_notice("No engine attached.");
        } else {
            m_bridge->index_project();
            app.push_notice("Indexing the project…");
        }
        return false;
    }
    if (command == "/mcp") {
        run_mcp_command(words, app);
        return false;
    }
    if (command == "/help") {
        app.push_notice("Commands: /model [name], /compact, /new, /plan, /resume [id], /voice, /repomap, /mcp [add <name> "
                        "<url-or-command>], /cancel, /help, /quit. Keys: ⏎ send, esc cancel, y / a / n answer an "
                        "approval, PgUp/PgDn scroll, F4 mouse, ⌃C twice exit.");
        return false;
    }
    if (m_bridge) {
        const std::string_view name = command.substr(1);
        // Skills are matched after the built-in commands, so a skill named "help" can't be reached
        // this way. The name must match exactly, and skills that users may not invoke are passed
        // over.
        for (const auto& skill : m_bridge->skill_commands) {
            if (!skill.user_invocable || skill.name != name) continue;
            m_bridge->run_skill(skill.name, rest.empty() ? std::nullopt : std::optional<std::string>(rest));
            app.push_notice(fmt::format("Running skill /{}…", skill.name));
            return false;
        }
    }
    // Any other slash line is a message, as on the line prompt.
    queue_or_send_message(std::string(line), app);
    return false;
}

// `words` must be views into one shared line, because the add branch rebuilds the server spec from
// their addresses. Separately stored strings would make that pointer arithmetic invalid.
void Surfaces::run_mcp_command(const std::vector<std::string_view>& words, App& app) {
    if (words.size() >= 2 && words[1] == "add") {
        if (!m_bridge) {
            app.push_notice("No engine attached.");
            return;
        }
        if (words.size() < 4) {
            app.push_notice("Usage: /mcp add <name> <url-or-command> — e.g. /mcp add files npx -y "
                            "@modelcontextprotocol/server-filesystem /tmp");
            return;
        }
        // The rest of the line after the name, as typed.
        const std::string_view spec(words[3].data(), static_cast<std::size_t>(words.back().data() + words.back().size() -
                                                                             words[3].data()));
        m_bridge->add_mcp_server(std::string(words[2]), spec);
        app.push_notice(fmt::format("Connecting MCP server '{}'…", words[2]));
        return;
    }
    // A missing bridge counts as an empty list, so both cases lead to the same hint.
    const auto servers = m_bridge ? m_bridge->mcp_listing() : std::vector<McpServerStatus>{};
    if (servers.empty()) {
        app.push_notice("No MCP servers in this session. Add one with /mcp add <name> <url-or-command>.");
        return;
    }
    std::string text = "MCP servers:";
    for (const auto& server : servers) text += fmt::format("\n  {} {}", server.alive ? "●" : "○", server.name);
    app.push_notice(std::move(text));
}

// Besides painting, this updates state that input handling relies on: it stores the viewport
// height, clamps the scroll offset and consumes approval_pending.
void Surfaces::draw(qorva_term::Frame& frame, App& app) {
    using qorva_term::Constraint;
    auto& buf = frame.buffer;
    const auto rows = qorva_term::split(frame.area(), qorva_term::Direction::Vertical,
                                        {Constraint::length(1), Constraint::fill(), Constraint::length(1),
                                         Constraint::length(1)});
    // Header.
    std::string header = fmt::format(" quorvel-core · {} · {} · {}", app.status.provider.empty() ? "—" : app.status.provider,
                                     app.status.model.empty() ? "—" : app.status.model, app.status.approval_label);
    buf.set_string(rows[0].x, rows[0].y, header, Style{}.add(Modifier::Reversed), rows[0].width);
    // Extends the reversed style over the whole row, past the end of the header text.
    buf.set_style(rows[0], Style{}.add(Modifier::Reversed));
    if (app.toast) {
        // Right-aligns the toast over the header, with room for a space on each side. "Saved"
        // takes 7 columns, and a longer toast is capped at the row's width.
        const auto w = static_cast<std::uint16_t>(std::min<std::size_t>(rows[0].width, app.toast->size() + 2));
        buf.set_string(static_cast<std::uint16_t>(rows[0].right() - w), rows[0].y, " " + *app.toast,
                       Style{}.add(Modifier::Reversed), w);
    }
    // Transcript, following the newest line unless scrolled back.
    const auto lines = transcript_lines(app, rows[1].width);
    // Scrolling counts wrapped rows, not transcript lines, so wrapping comes before any offset is
    // computed and the paragraph is drawn with its own wrapping off.
    std::vector<Line> wrapped;
    for (const auto& l : lines)
        for (auto& w : qorva_term::wrap_line(l, rows[1].width)) wrapped.push_back(std::move(w));
    m_viewport = rows[1].height;
    const auto total = static_cast<std::uint32_t>(wrapped.size());
    // The top row when the view is at the bottom. With 100 rows and a viewport of 20 it is 80, and
    // scrolling back 30 puts row 50 at the top. If everything fits it is 0.
    const std::uint32_t bottom_top = total > m_viewport ? total - m_viewport : 0;
    // A new approval pulls the view down to the prompt once. Clearing the flag lets the user
    // scroll away again on later frames while the question is still open.
    if (app.approval_pending) {
        m_scroll_back = 0;
        app.approval_pending = false;
    }
    // Storing the clamped value matters: otherwise extra PageUp presses at the top would pile up
    // and need as many PageDown presses before the view moved.
    m_scroll_back = std::min(m_scroll_back, bottom_top);
    const std::uint32_t top = bottom_top - m_scroll_back;
    qorva_term::Rect text_area = rows[1];
    if (total > m_viewport && text_area.width > 1) text_area.width = static_cast<std::uint16_t>(text_area.width - 1);
    qorva_term::draw_paragraph(buf, text_area, qorva_term::Paragraph{.lines = wrapped, .wrap = false, .scroll = top});
    qorva_term::draw_scrollbar(buf, rows[1], total, m_viewport, top, kMuted);
    // Activity line.
    std::string activity;
    // The exit warning takes precedence over the engine's activity. The queued-message note is
    // appended to either, or stands alone when both are absent.
    if (app.quit_armed) activity = "Press Ctrl+C again to exit";
    else if (app.activity.kind != ActivityState::Kind::Idle) activity = activity_label(app.activity) + "…";
    if (app.queued_message) activity += activity.empty() ? "1 message queued" : " · 1 message queued";
    buf.set_string(rows[2].x, rows[2].y, " " + activity, kMuted, rows[2].width);
    // Composer.
    buf.set_string(rows[3].x, rows[3].y, "> ", Style{}.add(Modifier::Bold), rows[3].width);
    // The first two columns hold the prompt. On a row no wider than that, neither the composer nor
    // the cursor is placed, and the width subtraction can't go below zero.
    if (rows[3].width > 2) {
        const auto col = m_composer.draw(buf, qorva_term::Rect{static_cast<std::uint16_t>(rows[3].x + 2), rows[3].y,
                                                              static_cast<std::uint16_t>(rows[3].width - 2), 1});
        frame.set_cursor(col, rows[3].y);
    }
}

} // namespace qorva_cli::tui
