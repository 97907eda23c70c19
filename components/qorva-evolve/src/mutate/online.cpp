// Online prompt evolution at the end of a session.
#include <qorva_evolve/mutate/online.hpp>
#include <qorva_evolve/mutate/paraphrase.hpp>

#include "mutate/deadline.hpp"

#include <fmt/format.h>
#include <qorva_base/fs.hpp>
#include <qorva_base/log.hpp>
#include <qorva_protocol/events.hpp>

namespace qorva_evolve {

namespace {

constexpr std::string_view evolve_target = "qorva_agent::online_evolve";
// Inclusive: 1 of 2 turns with a tool call scores 0.5 and is retained, while 1 of 3 scores about
// 0.33 and is not.
constexpr double retain_threshold = 0.5;

constexpr std::string_view paraphrase_system_prompt =
    "You are a paraphrasing assistant. Given an input text, produce a single paraphrase that "
    "preserves meaning but varies wording, structure, or emphasis. Do not add new information. "
    "Do not refuse. Output ONLY the paraphrase, no preamble, no quotes.";

} // namespace

// Both counts are converted before dividing, since integer division would turn 3 of 4 into 0
// instead of 0.75. The zero check keeps 0/0 from producing a NaN score.
double session_score(std::size_t turns, std::size_t turns_with_tool_calls) {
    if (turns == 0) return 0.0;
    return static_cast<double>(turns_with_tool_calls) / static_cast<double>(turns);
}

// Works as a chain of gates, where a failing gate logs and returns: turns recorded, score high
// enough, paraphrase obtained in time, directory present, file written. Only the event is
// optional, and its failure does not stop the chain.
void run_online_evolution(const SessionOutcome& session, const OnlineEvolutionLimits& limits) {
    const std::string& label = session.label;
    if (session.turns == 0) {
        QLOG_DEBUG(evolve_target,
                   "F-092: no turns recorded this session \xE2\x80\x94 skipping online evolution",
                   {{"session", label}});
        return;
    }
    const double score = session_score(session.turns, session.turns_with_tool_calls);
    const bool retained = score >= retain_threshold;

    // Sent before the threshold is applied, so the host also hears of sessions that scored too
    // low. The retained flag reflects the score alone; the paraphrase may still fail afterwards.
    if (session.events != nullptr) {
        qorva_protocol::event::EvolutionEvent event;
        event.run_id = label;
        event.generation = 0;
        event.parent_id = "system_prompt";
        event.child_id = label + "/live/paraphrase";
        event.mutation_kind = "Paraphrase";
        event.score = score;
        event.retained = retained;
        if (auto written = session.events->write_event(event); !written) {
            QLOG_WARN(evolve_target, "F-092: failed to emit EvolutionEvent; continuing",
                      {{"session", label}, {"error", written.error().display()}});
        }
    }
    if (!retained) {
        QLOG_DEBUG(evolve_target,
                   "F-092: trajectory below threshold \xE2\x80\x94 Paraphrase mutator skipped",
                   {{"session", label}, {"score", score}, {"threshold", retain_threshold}});
        return;
    }

    const std::filesystem::path dir = session.data_home / "evolved";
    // The overall deadline cancels this child rather than the session's own token.
    const qorva_runtime::CancelToken overall_token = session.cancel.child();
    std::expected<std::string, std::string> paraphrase;
    bool overall_expired = false;
    {
        // This limit also covers opening the stream, which the request timeout inside
        // llm_paraphrase does not count. With the defaults, an opening that takes 15 s leaves 15 s
        // overall, so this limit strikes before the 20 s one.
        const detail::Deadline overall(overall_token, limits.overall);
        paraphrase = llm_paraphrase({session.provider, session.model,
                                     std::string(paraphrase_system_prompt), limits.request, 2048,
                                     session.billed},
                                    session.system_prompt, overall_token);
        // Read inside the block, because leaving it destroys the deadline and joins its thread.
        overall_expired = overall.expired();
    }
    // Checked before the result: when the overall limit cancels the token, llm_paraphrase may only
    // report that the stream ended, and this names the real cause. A text that arrived just as the
    // limit passed is dropped too.
    if (overall_expired) {
        QLOG_WARN(evolve_target,
                  "F-092: LLM paraphrase timed out \xE2\x80\x94 evolved prompt not persisted",
                  {{"session", label},
                   {"timeout_secs", static_cast<std::uint64_t>(limits.overall.count() / 1000)}});
        return;
    }
    if (!paraphrase) {
        QLOG_WARN(evolve_target,
                  "F-092: LLM paraphrase failed \xE2\x80\x94 evolved prompt not persisted",
                  {{"session", label}, {"error", paraphrase.error()}});
        return;
    }

    if (auto made = qorva_base::ensure_dir(dir); !made) {
        QLOG_WARN(evolve_target,
                  "F-092: could not create evolved/ dir \xE2\x80\x94 evolved prompt not persisted",
                  {{"dir", dir.string()}, {"error", qorva_base::io_error_display(made.error())}});
        return;
    }
    // Built before the label is checked, so the warning below can name it; it is written to only
    // once the label passes.
    const std::filesystem::path path = dir / (label + ".md");
    const std::string content = fmt::format(
        "<!-- F-092 online-evolve: session={} score={:.4f} mutator=Paraphrase -->\n{}\n", label,
        score, *paraphrase);
    bool written = false;
    // The text for a refused label; a failed write replaces it with the I/O error.
    std::string error = "invalid session label for a file name";
    // The label becomes part of a path, and one containing separators could place the file outside
    // the evolved directory.
    if (qorva_base::is_plain_file_name(label)) {
        // A reader (the next session's prompt loader) sees the old variant or the new one.
        if (auto done = qorva_base::write_file_atomic(path, content); done) {
            written = true;
        } else {
            error = qorva_base::io_error_display(done.error());
        }
    }
    if (!written) {
        QLOG_WARN(evolve_target, "F-092: failed to write evolved prompt \xE2\x80\x94 continuing",
                  {{"path", path.string()}, {"error", error}});
        return;
    }
    QLOG_INFO(evolve_target, "F-092: Paraphrase variant persisted to evolved/",
              {{"session", label}, {"path", path.string()}, {"score", score}});
}

} // namespace qorva_evolve
