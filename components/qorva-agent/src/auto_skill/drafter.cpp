/*
 * Turns repeated successes on similar requests into a skill draft that waits for review. A request
 * is reduced to a signature of up to three words, and StreakTracker collects successful turns per
 * signature until the threshold is met, then hands the whole bucket over. SkillDrafter renders
 * that streak and writes SKILL.md and its manifest. Only those writes decide the result: the
 * second copy and the prompt store record come afterwards, and their failures are just logged.
 */
#include <qorva_agent/auto_skill/drafter.hpp>

#include <qorva_base/fs.hpp>
#include <qorva_evolve/store/prompt_store.hpp>
#include <qorva_base/ids.hpp>
#include <qorva_base/log.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/time.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_config/paths.hpp>
#include <qorva_json/writer.hpp>

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/uchar.h>

namespace qorva_agent::auto_skill {
namespace {

// Entries must be in lower case, since tokens are lowered before the lookup. The array size has to
// follow the list: a size too large would leave empty entries at the end.
constexpr std::array<std::string_view, 44> stop_words = {
    "the", "a",   "an",   "and",  "or",    "but",    "of",     "to",    "in",   "on",    "with",
    "for", "is",  "are",  "was",  "were",  "be",     "been",   "this",  "that", "it",    "i",
    "you", "we",  "they", "do",   "does",  "did",    "please", "can",   "could", "should", "would",
    "my",  "your", "from", "by",  "at",    "as",     "if",     "so",    "not",  "no",    "yes"};

constexpr std::string_view review_note =
    "> NOTE: This skill was auto-drafted from a streak of successful turns with similar task signatures. "
    "Review and edit before treating it as canonical.\n\n";
// A fixed score, not worked out from the turns; the manifest and the prompt store record both
// carry it.
constexpr double draft_score = 0.7;
constexpr std::size_t shown_turns = 3;
constexpr std::size_t shown_task_bytes = 80;

// ASCII is settled by ranges without asking ICU. Beyond it, alphabetic characters and the three
// Unicode number categories count as part of a word.
bool is_word_char(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    const auto code = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(code, UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(code);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

/// The request as the draft quotes it: cut to 80 bytes, and with backticks, "$" and "!" made
/// spaces, so that no request text becomes a shell marker or a placeholder of the skill body.
std::string example_task(const std::string& task) {
    // The cut moves back to a character boundary so that no UTF-8 sequence is split. If a
    // three-byte character starts at byte 79, 79 bytes are kept and the dots make it 82.
    std::string shown = task.size() <= shown_task_bytes
                            ? task
                            : std::string(task.substr(0, qorva_base::floor_char_boundary(task, shown_task_bytes))) + "...";
    // Going byte by byte is fine in UTF-8, as the bytes of a multi-byte character never equal an
    // ASCII one. Losing the backticks also keeps the quoted task inside its code span in the
    // draft.
    for (char& c : shown)
        if (c == '`' || c == '$' || c == '!') c = ' ';
    return shown;
}

std::int64_t unix_seconds(qorva_base::SystemTime now) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // Times before 1970 become 0.
    return seconds < 0 ? 0 : seconds;
}

} // namespace

// "Please fix the login bug in the parser" leaves fix, login, bug and parser. Longest first that
// is parser, login, fix, bug; the first three, sorted by spelling, give "fix-login-parser". Text
// with no usable word gives an empty signature.
std::string task_signature(std::string_view text) {
    const std::string lowered = qorva_base::to_lowercase(text);
    std::vector<std::string> tokens;
    auto keep = [&](std::string token) {
        // The size is in bytes: a lone ASCII letter is dropped, while a single accented letter of
        // two bytes stays. This also discards the empty tokens that neighbouring separators
        // produce.
        if (token.size() < 2) return;
        if (std::find(stop_words.begin(), stop_words.end(), token) != stop_words.end()) return;
        if (std::find(tokens.begin(), tokens.end(), token) != tokens.end()) return;
        tokens.push_back(std::move(token));
    };
    std::string current;
    for (std::size_t i = 0; i < lowered.size();) {
        const auto decoded = qorva_base::decode_utf8_char(lowered, i);
        // A decoded length of 0 still moves on by one byte; otherwise the loop would never end.
        const std::size_t width = decoded.length == 0 ? 1 : decoded.length;
        if (decoded.status == qorva_base::Utf8Status::Valid && is_word_char(decoded.code_point)) {
            current.append(lowered, i, width);
        } else {
            keep(std::exchange(current, {}));
        }
        i += width;
    }
    // The last word may have no separator after it, so it is kept here.
    keep(std::move(current));
    if (tokens.empty()) return {};
    // The sort is stable, so words of equal length stay in order of appearance, and that order
    // decides which of them survive the cut to three.
    std::stable_sort(tokens.begin(), tokens.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    tokens.resize(std::min<std::size_t>(tokens.size(), 3));
    // Sorting by spelling makes the signature independent of word order: "fix parser login" and
    // "login parser fix" share one bucket.
    std::sort(tokens.begin(), tokens.end());
    std::string signature;
    for (const auto& token : tokens) {
        if (!signature.empty()) signature += '-';
        signature += token;
    }
    return signature;
}

std::optional<TurnStreak> StreakTracker::observe(ObservedTurn turn) {
    // Taken before turn is moved into its bucket, and outside the lock because it touches no
    // shared state.
    std::string signature = task_signature(turn.task);
    if (signature.empty()) return std::nullopt;
    std::lock_guard lock(m_mutex);
    if (turn.failed) {
        // One failure clears the successes gathered under this signature and leaves other
        // signatures alone. With a threshold of 3, two successes, a failure and a success leave a
        // count of 1.
        m_buckets.erase(signature);
        return std::nullopt;
    }
    auto& bucket = m_buckets[signature];
    bucket.push_back(std::move(turn));
    if (bucket.size() < m_threshold) return std::nullopt;
    // The signature is copied, not moved, because the erase below still needs it as the key.
    // Erasing the emptied bucket makes the next streak start from zero, so no turn is used as
    // evidence twice.
    TurnStreak streak{signature, std::move(bucket)};
    m_buckets.erase(signature);
    return streak;
}

std::string render_streak_draft(const std::string& name, const TurnStreak& streak) {
    std::string md = fmt::format("# Auto-drafted skill: {}\n\n", name);
    md += review_note;
    md += fmt::format("Signature: `{}`\n\n", streak.signature);
    md += fmt::format("Evidence: {} successful turns\n\n", streak.turns.size());
    md += "## When to use\n\nApply when the task shape resembles:\n\n";
    // At most three turns are quoted, though the evidence line above counts them all.
    for (std::size_t i = 0; i < streak.turns.size() && i < shown_turns; ++i)
        md += fmt::format("{}. `{}` -> {}\n", i + 1, example_task(streak.turns[i].task), streak.turns[i].steps);
    md += "\n## Approach\n\nDerive from the successful trajectories above. Refine after human review.\n";
    return md;
}

std::filesystem::path drafter_dir(const qorva_base::Environment& env) {
    std::filesystem::path base;
    // A value that is not valid UTF-8 is treated as unset. With no home directory either, the path
    // is relative to the working directory.
    if (auto home = env.get("QUORVEL_HOME"); home && qorva_base::is_valid_utf8(*home)) {
        base = *home;
    } else if (auto profile = qorva_config::user_home_dir(env)) {
        base = *profile / ".quorvel";
    } else {
        base = ".quorvel";
    }
    return base / "skills" / "auto";
}

std::expected<DraftedSkill, std::string> SkillDrafter::draft_skill_from_streak(const TurnStreak& streak) const {
    // The name depends on the signature alone, so a later streak with the same signature writes to
    // the same folder and replaces the earlier draft's files.
    const std::string name = "auto-" + streak.signature;
    const std::size_t evidence = streak.turns.size();
    const std::string md = render_streak_draft(name, streak);
    const auto skill_dir = qorva_config::config_home_dir(*m_env) / "skills" / name;
    if (auto made = qorva_base::ensure_dir(skill_dir); !made) return std::unexpected(qorva_base::io_error_display(made.error()));
    const auto skill_md = skill_dir / "SKILL.md";
    if (auto written = qorva_base::write_file_atomic(skill_md, md); !written)
        return std::unexpected(qorva_base::io_error_display(written.error()));

    // Read once, so that drafted_at in the manifest and created_at in the prompt store tell the
    // same moment.
    const auto now = m_clock->now_system();
    const nlohmann::json manifest = {{"auto_drafted", true},
                                     {"drafted_at", qorva_base::format_rfc3339(now, qorva_base::UtcOffsetStyle::NumericZero)},
                                     {"evidence_count", evidence},
                                     {"name", name},
                                     {"needs_review", true},
                                     {"score", draft_score},
                                     {"scorer", "auto_drafter"},
                                     {"signature", streak.signature}};
    const auto manifest_path = skill_dir / "manifest.json";
    const std::string manifest_text = qorva_json::to_pretty(manifest);
    if (auto written = qorva_base::write_file_atomic(manifest_path, manifest_text); !written)
        return std::unexpected(qorva_base::io_error_display(written.error()));

    // The copy where the catalog's auto-drafted folder is read; its manifest keeps it out of the
    // catalog until reviewed, like the first.
    const auto legacy_dir = m_dir / name;
    auto copied = qorva_base::ensure_dir(legacy_dir);
    // Each step runs only if the one before succeeded, and the manifest goes first: a new SKILL.md
    // never appears here without the needs_review mark beside it.
    if (copied) copied = qorva_base::write_file_atomic(legacy_dir / "manifest.json", manifest_text);
    if (copied) copied = qorva_base::write_file_atomic(legacy_dir / "SKILL.md", md);
    if (!copied)
        QLOG_WARN(log_target, "SkillDrafter: legacy path write failed (loader-visible path succeeded)",
                  {{"error", qorva_base::io_error_display(copied.error())},
                   {"skill", name},
                   {"legacy_dir", qorva_base::to_utf8_lossy(legacy_dir.native())}});

    // The draft is not registered as a skill of this process: its text comes from requests, and
    // it stays inactive until a person has reviewed it (needs_review in its manifest).

    if (auto session = m_store_slot ? m_store_slot->session() : nullptr) {
        // ordered_json keeps the keys in the order they are set, which fixes the layout of the
        // dumped text.
        nlohmann::ordered_json metadata;
        metadata["auto_drafted"] = true;
        metadata["evidence_count"] = evidence;
        metadata["signature"] = streak.signature;
        // The id is new each time, even when the files of an earlier draft with this name were
        // replaced. A draft descends from no other prompt, hence no parent and generation 0.
        qorva_evolve::EvolvedPrompt prompt{.id = qorva_base::Uuid::new_v4().to_string(),
                                           .skill_name = name,
                                           .parent_id = std::nullopt,
                                           .prompt_body = md,
                                           .score = draft_score,
                                           .scorer = "auto_drafter",
                                           .generation = 0,
                                           .created_at = unix_seconds(now),
                                           .metadata = metadata.dump()};
        if (auto recorded = qorva_evolve::PromptStore(std::move(session)).record_variant(prompt); recorded)
            QLOG_DEBUG(log_target, "recorded auto-draft into PromptStore for SkillRouter hydration", {{"skill", name}});
        else
            QLOG_WARN(log_target, "PromptStore::record_variant failed; on-disk draft still written",
                      {{"error", recorded.error().display()}, {"skill", name}});
    }
    // Both paths point to the copy under the config home, not to the one in m_dir, which may have
    // failed.
    return DraftedSkill{name, skill_md, manifest_path};
}

} // namespace qorva_agent::auto_skill
