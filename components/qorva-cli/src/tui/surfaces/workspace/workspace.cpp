/*
 * Turns keys, pastes, mouse events and ticks into changes of the composer, the scroll position and
 * the approval state, and returns a SurfaceOutcome for what the app has to carry out. While a card
 * awaits approval, handle_key gives keys to scrolling or to answer_pending and none reach the
 * composer. Otherwise a key passes the completion popup, the Tab cycle and the shortcuts before it
 * becomes a text edit. scroll_offset and pinned are shared with draw_transcript, which in turn
 * stores the heights that limit scrolling. on_tick notices when the waiting card changes and
 * carries a batch decision on to the cards that follow.
 */
#include <qorva_cli/tui/surfaces/workspace/workspace.hpp>

#include <qorva_cli/tui/keys/key_actions.hpp>
#include <qorva_cli/tui/permission/components.hpp>
#include <qorva_cli/tui/text/shared.hpp>

#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>

namespace qorva_cli::tui {

using qorva_term::Key;
using qorva_term::KeyCode;
namespace km = qorva_term;

namespace {

constexpr std::string_view kDeclined = "User declined — explain what to change instead";
constexpr std::string_view kDeclinedBatch = "User declined batch — explain what to change instead";
constexpr std::string_view kDismissed = "User dismissed the question without answering";
// In bytes: 128 * 1024. It applies to the composer's text and the paste together.
constexpr std::size_t kPasteLimit = 131072;

// The first waiting card in list order is the one that gets answered. The pointer goes into
// app.tool_cards and holds only until that vector changes.
const ToolCard* pending_card(const App& app) {
    for (const auto& c : app.tool_cards)
        if (c.status == ToolCardStatus::AwaitingApproval) return &c;
    return nullptr;
}

bool holds_thinking(const TranscriptEntry& e) {
    return std::any_of(e.blocks.begin(), e.blocks.end(), [](const TranscriptBlock& b) {
        return std::holds_alternative<ThinkingBlock>(b);
    });
}

bool is_char(const Key& key, char32_t c) { return key.code == KeyCode::Char && key.ch == c; }
// Shift is let through, so that a capital matches whether or not the terminal reports the modifier
// with it. Ctrl and Alt combinations do not match, which keeps Ctrl+A from approving a batch.
bool plain_char(const Key& key, char32_t c) {
    return is_char(key, c) && (key.modifiers == 0 || key.modifiers == km::Shift);
}

/// Whether `key` would approve the pending call or pick an answer for it (rather than decline,
/// move, edit or do nothing): such a key needs the prompt on screen.
bool decides_for(const Key& key, const ToolCard& card, bool editing_prefix) {
    if (key.code == KeyCode::Enter) return true;
    // In the prefix editor letters are text, and in a question they move the selection or do
    // nothing, so there only Enter decides.
    if (editing_prefix || card.tool_name == "AskUserQuestion") return false;
    return plain_char(key, U'y') || plain_char(key, U'Y') || plain_char(key, U'A') || plain_char(key, U'a');
}

// Takes a string as it is, or the first of "label", "header" and "value" that holds a string:
// {"label": " Yes "} gives "Yes". A blank label still ends the search, and the element then has no
// text. Other JSON types give none.
std::optional<std::string> choice_text(const nlohmann::json& element) {
    std::string text;
    if (element.is_string()) {
        text = element.get<std::string>();
    } else if (element.is_object()) {
        for (const char* key : {"label", "header", "value"}) {
            const auto it = element.find(key);
            if (it != element.end() && it->is_string()) {
                text = it->get<std::string>();
                break;
            }
        }
    } else {
        return std::nullopt;
    }
    std::string trimmed(qorva_base::trim(text));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

} // namespace

// composer_lines is derived from the text, so code that edits the composer directly has to call
// this afterwards, as composer_key does; set_composer_text does both.
void recount_composer_lines(WorkspaceSurface& ws) { ws.composer_lines = composer_line_count(ws.composer().value()); }

void set_composer_text(WorkspaceSurface& ws, std::string text) {
    ws.composer().set_value(std::move(text));
    recount_composer_lines(ws);
}

// Reads the choices of the first question only, either from a "questions" array or from the
// top-level object, and prefers "choices" to "options". Input of another shape gives an empty
// list. Elements without text are dropped, so question_selection is an index into this filtered
// list and not into the JSON array.
std::vector<std::string> question_choices(std::string_view input_json) {
    std::vector<std::string> out;
    // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
    // tests.
    const auto doc = nlohmann::json::parse(input_json, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return out;
    const nlohmann::json* question = &doc;
    if (const auto qs = doc.find("questions"); qs != doc.end() && qs->is_array() && !qs->empty()) {
        question = &(*qs)[0];
        if (!question->is_object()) return out;
    }
    auto list = question->find("choices");
    if (list == question->end()) list = question->find("options");
    if (list == question->end() || !list->is_array()) return out;
    for (const auto& element : *list)
        if (auto text = choice_text(element)) out.push_back(std::move(*text));
    return out;
}

// Tab has a use here while the popup is open or when there is a thinking block to step to, the two
// cases handle_key serves.
bool WorkspaceSurface::captures_tab(const App& app) const {
    return completion.has_value() || std::any_of(app.transcript.begin(), app.transcript.end(), holds_thinking);
}

// The largest useful offset, from the heights stored by the last draw: 100 rows in a 20-row view
// give 80. There is no limit to give when the content fits, or before anything was drawn with more
// rows than the view.
std::optional<std::uint16_t> WorkspaceSurface::top_limit() const {
    if (content_height > viewport_height) return static_cast<std::uint16_t>(content_height - viewport_height);
    return std::nullopt;
}

// Adds in 32 bits, since the sum of two 16-bit values could wrap and throw the view back to the
// bottom. Without a top limit only 65535 holds; draw_transcript cuts the offset to the rows there
// are. Pinning stops the view from following new rows.
void WorkspaceSurface::scroll_up(std::uint16_t lines) {
    std::uint32_t next = std::min<std::uint32_t>(65535, std::uint32_t{scroll_offset} + lines);
    if (const auto top = top_limit()) next = std::min<std::uint32_t>(next, *top);
    scroll_offset = static_cast<std::uint16_t>(next);
    pinned = true;
}

void WorkspaceSurface::scroll_down(std::uint16_t lines) {
    const std::uint16_t old = scroll_offset;
    scroll_offset = static_cast<std::uint16_t>(old > lines ? old - lines : 0);
    // Leaving the last scrolled line follows the newest line again.
    if (old <= lines) pinned = false;
}

// Returns whether the key was used for scrolling. Keys with modifiers are left to the caller.
bool WorkspaceSurface::scroll_prompt(const Key& key) {
    if (key.modifiers != 0) return false;
    // A page keeps two rows of the former view for context: 20 rows move by 18. Below 3 rows the
    // subtraction would give nothing or wrap, so a fixed step is used.
    const std::uint16_t page =
        viewport_height < 3 ? 5 : static_cast<std::uint16_t>(viewport_height - 2);
    switch (key.code) {
    case KeyCode::PageUp:
        scroll_up(page);
        return true;
    case KeyCode::PageDown:
        scroll_down(page);
        return true;
    case KeyCode::Home:
        // Asks for more than there can be and lets scroll_up clamp it to the top.
        scroll_up(65535);
        return true;
    case KeyCode::End:
        scroll_down(65535);
        return true;
    default:
        return false;
    }
}

// Tells whether prompt_settle_time has passed since this card was first noticed. The first call
// for a new call id starts the clock, so it returns false then for a settle time above zero; later
// calls for the same card do not restart it.
bool WorkspaceSurface::prompt_settled(const ToolCard& card, const App& app) {
    const Instant now = app.now();
    if (!prompt_shown || prompt_shown->first != card.call_id) prompt_shown.emplace(card.call_id, now);
    return now - prompt_shown->second >= prompt_settle_time;
}

void WorkspaceSurface::note_prompt_drawn(const App& app, const std::optional<std::string>& call_id) {
    prompt_sight.note_drawn(app, call_id);
}

bool WorkspaceSurface::prompt_seen(const ToolCard& card, const App& app) const {
    return prompt_sight.seen(card.call_id, app);
}

// Answers the waiting card in one of three modes: a question with choices, the open prefix editor,
// or a plain approval. Keys without a meaning in the current mode are swallowed. handle_key has
// already checked that the prompt has settled and, for a deciding key, that it was seen.
SurfaceOutcome WorkspaceSurface::answer_pending(const Key& key, App&, const ToolCard& card) {
    // Folds the details again with each answer, so the next card does not open expanded because of
    // this one.
    auto answered = [&](SurfaceOutcome o) {
        approval_details = false;
        return o;
    };
    if (card.tool_name == "AskUserQuestion") {
        const auto choices = question_choices(card.input_json);
        if (key.code == KeyCode::Up || plain_char(key, U'k')) {
            if (question_selection > 0) --question_selection;
            return outcome::None{};
        }
        if (key.code == KeyCode::Down || plain_char(key, U'j')) {
            // Stops at the last choice. An empty list is handled apart, as size() - 1 would wrap.
            if (!choices.empty()) question_selection = std::min(question_selection + 1, choices.size() - 1);
            else question_selection = 0;
            return outcome::None{};
        }
        if (key.code == KeyCode::Enter) {
            // Copied before the reset, which makes the next question start at its first choice.
            // With no choice to take, Enter does nothing and the card keeps waiting.
            const std::size_t chosen = question_selection;
            question_selection = 0;
            if (chosen < choices.size())
                return answered(outcome::Approve{card.call_id, choices[chosen], qorva_protocol::ApprovalScope::once()});
            return outcome::None{};
        }
        if (key.code == KeyCode::Esc) {
            question_selection = 0;
            return answered(outcome::Decline{card.call_id, std::string(kDismissed)});
        }
        return outcome::None{};
    }
    if (prefix_editor) {
        if (key.code == KeyCode::Enter) {
            // Both values are taken out before reset() destroys the editor that holds them.
            std::string call = prefix_editor->call_id;
            std::string text = prefix_editor->input.take();
            prefix_editor.reset();
            // A blank prefix makes no lasting rule, and the call is approved once. Trimming serves
            // this test only: a prefix that is not blank is passed on with its spaces.
            if (qorva_base::trim(text).empty())
                return answered(outcome::Approve{std::move(call), std::nullopt, qorva_protocol::ApprovalScope::once()});
            // The rule covers what the editor showed, its "*", "{" and ":" as typed.
            return answered(outcome::Approve{
                std::move(call), std::nullopt,
                qorva_protocol::ApprovalScope::always_literal_prefix(std::move(text))});
        }
        // Leaves only the editor; the card still waits, and another Esc declines it.
        if (key.code == KeyCode::Esc) {
            prefix_editor.reset();
            return outcome::None{};
        }
        if (auto edit = classify_key_event(key)) apply_text_edit(prefix_editor->input, *edit);
        return outcome::None{};
    }
    const auto approve_once = [&] {
        return answered(outcome::Approve{card.call_id, std::nullopt, qorva_protocol::ApprovalScope::once()});
    };
    const auto decline = [&] { return answered(outcome::Decline{card.call_id, std::string(kDeclined)}); };
    if (key.code == KeyCode::Enter) return approve_once();
    if (key.code == KeyCode::Esc) return decline();
    // The flag is part of draw_transcript's cache key, so flipping it rebuilds the prompt's rows
    // on the next draw.
    if (is_char(key, U'f') && key.modifiers == km::Control) {
        approval_details = !approval_details;
        return outcome::None{};
    }
    if (plain_char(key, U'y') || plain_char(key, U'Y')) return approve_once();
    if (plain_char(key, U'A')) {
        // This key answers the current card; on_tick reads batch_decision and answers the ones
        // after it.
        batch_decision = BatchDecision::ApproveAll;
        return approve_once();
    }
    if (plain_char(key, U'n')) return decline();
    if (plain_char(key, U'N')) {
        batch_decision = BatchDecision::DeclineAll;
        return decline();
    }
    // For a shell tool this does not approve yet: it opens an editor filled with the command's
    // first word, and Enter there makes the rule. Other tools get the `always` scope at once.
    if (plain_char(key, U'a')) {
        if (is_shell_tool(card.tool_name)) {
            // Keeps the call id, so that on_tick can drop the editor when another card is the one
            // waiting.
            PrefixEditor editor{card.call_id, {}};
            editor.input.set_value(command_first_word(card.summary));
            prefix_editor = std::move(editor);
            return outcome::None{};
        }
        return answered(outcome::Approve{card.call_id, std::nullopt, qorva_protocol::ApprovalScope::always()});
    }
    return outcome::None{};
}

// Applies the key to the text when it is an edit. Editing ends history browsing, so a recalled
// entry becomes a draft that Up no longer replaces.
SurfaceOutcome WorkspaceSurface::composer_key(const Key& key, App& app) {
    if (auto edit = classify_key_event(key)) {
        app.history_position.reset();
        apply_text_edit(m_composer, *edit);
        recount_composer_lines(*this);
        paste_clipped = false;
    }
    refresh_completion();
    return outcome::None{};
}

// Rebuilds the popup from the last word of the whole text, wherever the cursor is: "look at
// @src/ma" asks for completions of "@src/ma". If the last word does not start with '@', or nothing
// matches, the popup closes.
void WorkspaceSurface::refresh_completion() {
    const auto words = qorva_base::split_whitespace(m_composer.value());
    if (words.empty() || !words.back().starts_with('@')) {
        completion.reset();
        return;
    }
    const std::string_view word = words.back();
    // The error_code overload does not throw when the current directory cannot be read, for
    // example because it was removed; "." then stands in.
    const std::filesystem::path cwd = [&] {
        if (!working_directory.empty()) return working_directory;
        std::error_code ec;
        auto here = std::filesystem::current_path(ec);
        return ec ? std::filesystem::path(".") : here;
    }();
    auto items = at_completion_items(word, cwd);
    if (items.empty()) completion.reset();
    else completion = CompletionPopup{std::string(word), std::move(items), 0};
}

// The order of the stages matters: a waiting card comes before everything else, then the popup,
// which needs Up, Down, Tab and Esc ahead of their usual uses, then Tab for thinking blocks,
// character shortcuts, and last the keys that are not characters.
SurfaceOutcome WorkspaceSurface::handle_key(const Key& key, App& app) {
    // Both notices last until the next key.
    no_model_nudge = false;
    paste_clipped = false;
    if (const ToolCard* card = pending_card(app)) {
        // The card scrolls with the plan review's keys: a command shown whole that is taller than
        // the view is read through them before it can be approved.
        if (scroll_prompt(key)) return outcome::None{};
        // A prompt answers keys only once the user can have seen it: typing that was under way
        // when it appeared (a "n" of "/config") must not decide a call.
        if (!prompt_settled(*card, app)) return outcome::None{};
        // Nothing is approved or chosen that the user has not had on screen: a window too small
        // for the prompt, or a prompt scrolled away, takes only the other keys.
        if (decides_for(key, *card, prefix_editor.has_value()) && !prompt_seen(*card, app)) return outcome::None{};
        return answer_pending(key, app, *card);
    }

    if (completion) {
        if (key.code == KeyCode::Up) {
            if (completion->selected > 0) --completion->selected;
            return outcome::None{};
        }
        if (key.code == KeyCode::Down) {
            if (completion->selected + 1 < completion->items.size()) ++completion->selected;
            return outcome::None{};
        }
        // Replaces the typed token at the end of the text with the chosen label: "see @sr" becomes
        // "see " and the label. The text may no longer end with the token, say after a trailing
        // space; then it is left alone and the popup just closes.
        if (key.code == KeyCode::Tab && completion->selected < completion->items.size()) {
            const std::string& text = m_composer.value();
            if (text.ends_with(completion->token)) {
                std::string next = text.substr(0, text.size() - completion->token.size()) +
                                   completion->items[completion->selected].label;
                set_composer_text(*this, std::move(next));
            }
            completion.reset();
            return outcome::None{};
        }
        if (key.code == KeyCode::Esc) {
            completion.reset();
            return outcome::None{};
        }
        // Reached by Tab only when the selection is outside the items. The popup closes and the
        // key goes on to its usual use below.
        if (key.code == KeyCode::Tab) completion.reset();
    }

    // Steps through the transcript entries that hold thinking and wraps round: with entries 2, 5
    // and 9, a cursor on 5 moves to 9 and then to 2. Enter on an empty composer opens or closes
    // the entry chosen here.
    if (key.code == KeyCode::Tab && key.modifiers == 0) {
        std::vector<std::size_t> with_thinking;
        for (std::size_t i = 0; i < app.transcript.size(); ++i)
            if (holds_thinking(app.transcript[i])) with_thinking.push_back(i);
        if (with_thinking.empty()) return composer_key(key, app);
        // The first entry serves both as the start without a cursor and as the wrap when nothing
        // lies after it.
        std::size_t next = with_thinking.front();
        if (app.thinking_cursor)
            for (std::size_t i : with_thinking)
                if (i > *app.thinking_cursor) {
                    next = i;
                    break;
                }
        app.thinking_cursor = next;
        return outcome::None{};
    }

    const bool empty = m_composer.value().empty();
    // Compares for equality, so Ctrl together with Shift or Alt does not trigger these shortcuts.
    const bool ctrl = key.modifiers == km::Control;
    if (key.code == KeyCode::Char) {
        if (ctrl && key.ch == U'b') {
            app.show_rail = !app.show_rail;
            return outcome::None{};
        }
        if (ctrl && key.ch == U'e') {
            app.compact_tool_cards = !app.compact_tool_cards;
            return outcome::None{};
        }
        if ((ctrl && key.ch == U']') || (key.modifiers == km::Alt && key.ch == U'a') || key.ch == U'å') {
            app.surface_back_stack.emplace_back(scroll_offset, SurfaceKind::Workspace);
            return outcome::SwitchTo{SurfaceKind::Agents};
        }
        if (ctrl && key.ch == U' ') return outcome::RunCommand{"/voice"};
        // Only in an empty composer do '/' and '?' act as shortcuts; after other text they are
        // typed.
        if (key.ch == U'/' && empty && key.modifiers == 0) return outcome::OpenOverlay{SurfaceKind::Palette};
        if (key.ch == U'?' && empty && key.modifiers == 0) return outcome::RunCommand{"/help"};
        // Quits only when there is no draft to lose; with text in the composer the key is
        // swallowed.
        if (ctrl && key.ch == U'd') {
            if (empty) return outcome::Quit{};
            return outcome::None{};
        }
        // Toggles the newest assistant entry, found by searching from the end, and stops there.
        if (ctrl && key.ch == U'r') {
            for (std::size_t i = app.transcript.size(); i-- > 0;)
                if (app.transcript[i].role == TranscriptRole::Assistant) {
                    app.thinking_expanded[i] = !app.thinking_expanded[i];
                    break;
                }
            return outcome::None{};
        }
        // Every character key returns by here, so the switch below sees only the other keys.
        return composer_key(key, app);
    }

    const std::uint16_t page = viewport_height < 3 ? 5 : static_cast<std::uint16_t>(viewport_height - 2);
    switch (key.code) {
        case KeyCode::Enter: {
            if (empty && app.thinking_cursor) {
                auto& flag = app.thinking_expanded[*app.thinking_cursor];
                flag = !flag;
                app.thinking_cursor.reset();
                return outcome::None{};
            }
            // An own copy, because the composer is cleared below before the text is moved into the
            // outcome.
            std::string text(qorva_base::trim(m_composer.value()));
            if (text.empty()) return outcome::None{};
            const bool command = text.starts_with('/');
            // The draft stays in the composer, as nothing has been cleared yet. Commands get past
            // this check, so /model can still be run to choose one.
            if (!command && app.status.model.empty()) {
                no_model_nudge = true;
                return outcome::None{};
            }
            set_composer_text(*this, {});
            paste_clipped = false;
            completion.reset();
            // Sending brings the view back to the newest row, where the turn will appear.
            scroll_offset = 0;
            pinned = false;
            // Commands are tested before streaming, so they run at once during a turn, while
            // ordinary text is queued.
            if (command) return outcome::RunCommand{std::move(text)};
            if (app.streaming) return outcome::Queue{std::move(text)};
            return outcome::Submit{std::move(text)};
        }
        case KeyCode::Up:
            if (key.modifiers == km::Shift) {
                scroll_up(1);
                return outcome::None{};
            }
            // Starts only from an empty composer, or goes on from a recalled entry. With three
            // entries Up gives index 2, then 1, then 0, and stays there. The min() guards against
            // a stored position beyond the end of the history.
            if (key.modifiers == 0 && (empty || app.history_position) && !app.input_history.empty()) {
                // A recalled entry fills the composer; Up keeps stepping back from it.
                const std::size_t pos = app.history_position ? (*app.history_position > 0 ? *app.history_position - 1 : 0)
                                                             : app.input_history.size() - 1;
                set_composer_text(*this, app.input_history[std::min(pos, app.input_history.size() - 1)]);
                app.history_position = std::min(pos, app.input_history.size() - 1);
                return outcome::None{};
            }
            // An empty composer gets here only when there is no history to recall, and then Up
            // scrolls.
            if (key.modifiers == 0 && empty) {
                scroll_up(1);
                return outcome::None{};
            }
            return composer_key(key, app);
        case KeyCode::Down:
            if (key.modifiers == km::Shift) {
                scroll_down(1);
                return outcome::None{};
            }
            if (key.modifiers != 0) return composer_key(key, app);
            // Steps towards newer entries; past the last one the composer is emptied and browsing
            // ends, back where the first Up began.
            if (app.history_position) {
                const std::size_t next = *app.history_position + 1;
                if (next < app.input_history.size()) {
                    set_composer_text(*this, app.input_history[next]);
                    app.history_position = next;
                } else {
                    set_composer_text(*this, {});
                    app.history_position.reset();
                }
                return outcome::None{};
            }
            if (!empty) return composer_key(key, app);
            scroll_down(1);
            return outcome::None{};
        case KeyCode::Home:
            if (!empty) return composer_key(key, app);
            // Without a known limit it takes the largest offset, which draw_transcript cuts to the
            // first row.
            scroll_offset = top_limit().value_or(65535);
            pinned = true;
            return outcome::None{};
        // Unlike Home, this works with a draft in the composer too: the view goes back to
        // following the newest row.
        case KeyCode::End:
            scroll_offset = 0;
            pinned = false;
            return outcome::None{};
        case KeyCode::PageUp: {
            std::uint32_t next = std::min<std::uint32_t>(65535, std::uint32_t{scroll_offset} + page);
            const auto top = top_limit();
            if (top) next = std::min<std::uint32_t>(next, *top);
            scroll_offset = static_cast<std::uint16_t>(next);
            if (next != 0 || !top) pinned = true;
            return outcome::None{};
        }
        // Reaching or passing the bottom also unpins: offset 18 with a page of 18 gives 0, and the
        // view follows new rows again.
        case KeyCode::PageDown: {
            const std::uint16_t old = scroll_offset;
            scroll_offset = static_cast<std::uint16_t>(old > page ? old - page : 0);
            if (page >= old) pinned = false;
            return outcome::None{};
        }
        case KeyCode::Esc:
            if (app.streaming) return outcome::RunCommand{"/cancel"};
            return composer_key(key, app);
        default: return composer_key(key, app);
    }
}

// Appends the paste to the end of the composer's text, wherever the cursor is. "\r\n" and a lone
// "\r" both become "\n", so "a\r\nb\rc" gives three lines and not an extra blank one.
void WorkspaceSurface::handle_paste(std::string text, App& app) {
    std::string flat;
    flat.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            flat += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            flat += text[i];
        }
    }
    std::string combined = m_composer.value() + flat;
    if (combined.size() > kPasteLimit) {
        const std::size_t whole = combined.size();
        const std::size_t before = m_composer.value().size();
        // Cuts at a character boundary, so the kept text can be a few bytes under the limit but
        // does not end in half a UTF-8 character.
        combined.resize(qorva_base::floor_char_boundary(combined, kPasteLimit));
        paste_clipped = true;
        // With 100000 bytes in the composer and 50000 pasted, 31072 are kept and 18928 dropped.
        // The min() keeps the result at 0 when the cut falls within the text that was there
        // before.
        paste_kept_bytes = combined.size() - std::min(before, combined.size());
        paste_dropped_bytes = whole - combined.size();
        app.toast = "Paste was too large and was clipped to 128 KB";
        app.toast_at = app.now();
    } else {
        paste_clipped = false;
    }
    set_composer_text(*this, std::move(combined));
    // The popup's token was the end of the old text, which the paste has moved away from.
    completion.reset();
}

SurfaceOutcome WorkspaceSurface::handle_mouse(const qorva_term::Mouse& mouse, App&) {
    switch (mouse.kind) {
        case qorva_term::MouseKind::ScrollDown: {
            const std::uint16_t old = scroll_offset;
            // The wheel moves three rows a notch in both directions, and arriving at the bottom
            // unpins the view.
            scroll_offset = static_cast<std::uint16_t>(old > 3 ? old - 3 : 0);
            if (old <= 3) pinned = false;
            break;
        }
        case qorva_term::MouseKind::ScrollUp: scroll_up(3); break;
        case qorva_term::MouseKind::Down:
            // Tests against the rectangle draw_transcript stored last, with right and bottom edges
            // excluded. A hit does the same as End.
            if (mouse.button == qorva_term::MouseButton::Left && jump_button && mouse.column >= jump_button->x &&
                mouse.column < jump_button->x + jump_button->width && mouse.row >= jump_button->y &&
                mouse.row < jump_button->y + jump_button->height) {
                scroll_offset = 0;
                pinned = false;
            }
            break;
        default: break;
    }
    return outcome::None{};
}

// Runs in a fixed order: the settle clock first, then the change of the waiting card, then the
// jump to the bottom, and last the batch decision.
SurfaceOutcome WorkspaceSurface::on_tick(App& app) {
    const ToolCard* card = pending_card(app);
    // Starts the clock for a new card without waiting for a key, so that the first key after a
    // pause can already count. With no card waiting the clock is cleared.
    if (card != nullptr) (void)prompt_settled(*card, app);
    else prompt_shown.reset();
    // Runs once for each newly waiting card, since the id is stored below. An editor opened for
    // another card is dropped, as its prefix belongs to that call.
    if (card != nullptr && current_approval_id != card->call_id) {
        app.approval_pending = true;
        if (prefix_editor && prefix_editor->call_id != card->call_id) prefix_editor.reset();
        current_approval_id = card->call_id;
    } else if (card == nullptr && current_approval_id) {
        prefix_editor.reset();
        current_approval_id.reset();
    }
    // Done once per request, so the user can scroll afterwards without being pulled back.
    // Unpinning also lets draw_transcript set the offset so that the prompt's head comes into
    // view.
    if (app.approval_pending) {
        scroll_offset = 0;
        pinned = false;
        app.approval_pending = false;
    }
    if (batch_decision == BatchDecision::None) return outcome::None{};
    // The batch ends when no card is waiting, so the decision does not carry over to cards of a
    // later batch.
    if (card == nullptr) {
        batch_decision = BatchDecision::None;
        return outcome::None{};
    }
    // One card is answered per tick, and with the `once` scope: approving a batch leaves no
    // lasting rule. The decision stays set for the next card.
    if (batch_decision == BatchDecision::ApproveAll) return outcome::Approve{card->call_id, std::nullopt, qorva_protocol::ApprovalScope::once()};
    return outcome::Decline{card->call_id, std::string(kDeclinedBatch)};
}

void WorkspaceSurface::draw(qorva_term::Frame& frame, qorva_term::Rect area, App& app, const Theme& theme) {
    draw_workspace(*this, frame, area, app, theme);
}

} // namespace qorva_cli::tui
