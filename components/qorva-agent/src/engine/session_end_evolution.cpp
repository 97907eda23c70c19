// Online prompt evolution at the session end, and the paraphrase request it makes.
#include <atomic>
#include <filesystem>
#include <fmt/format.h>
#include <qorva_agent/engine/engine.hpp>
#include <qorva_agent/engine/session_end.hpp>
#include <qorva_base/fs.hpp>
#include <qorva_base/log.hpp>
#include <qorva_base/text.hpp>
#include <qorva_config/paths.hpp>
#include <qorva_protocol/events.hpp>
#include <qorva_protocol/writer.hpp>
#include <thread>

namespace qorva_agent::engine {

namespace {

constexpr std::string_view evolve_target = "qorva_agent::online_evolve";
constexpr double retain_threshold = 0.5;

constexpr std::string_view paraphrase_system_prompt =
    "You are a paraphrasing assistant. Given an input text, produce a single paraphrase that "
    "preserves meaning but varies wording, structure, or emphasis. Do not add new information. "
    "Do not refuse. Output ONLY the paraphrase, no preamble, no quotes.";

/// Cancels `target` when `limit` passes before it is destroyed; `expired()` tells which came
/// first. The wait runs on a thread of its own, so the guarded call may block in any way that
/// watches `target`.
class Deadline {
public:
    Deadline(qorva_runtime::CancelToken target, std::chrono::milliseconds limit)
        : m_thread([this, target, limit]() mutable {
              if (m_done.wait_for(limit) == qorva_runtime::WaitStatus::Elapsed) {
                  m_expired = true;
                  target.cancel();
              }
          }) {}
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    ~Deadline() {
        m_done.cancel();
        m_thread.join();
    }
    [[nodiscard]] bool expired() const { return m_expired; }

private:
    qorva_runtime::CancelToken m_done = qorva_runtime::CancelToken::never().child();
    std::atomic<bool> m_expired{false};
    std::thread m_thread;
};

std::string short_seconds(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return fmt::format("{}s", limit.count() / 1000);
    return fmt::format("{}ms", limit.count());
}

double trajectory_score(std::span<const Trajectory> trajectories) {
    std::size_t with_calls = 0;
    for (const auto& trajectory : trajectories)
        with_calls += trajectory.tool_calls.empty() ? 0 : 1;
    return static_cast<double>(with_calls) / static_cast<double>(trajectories.size());
}

} // namespace

std::expected<std::string, std::string> llm_paraphrase(const ParaphraseSettings& settings,
                                                       std::string_view input,
                                                       const qorva_runtime::CancelToken& cancel) {
    if (!settings.provider) return std::unexpected(std::string("provider error: no provider"));
    qorva_providers::ChatRequest request;
    request.model = settings.model;
    request.system = settings.system_prompt;
    request.messages.push_back(
        qorva_types::Message::text(qorva_types::Role::User, std::string(input)));
    request.max_tokens = settings.max_tokens;

    auto stream = settings.provider->stream(request, cancel);
    if (!stream) return std::unexpected("provider error: " + stream.error().display());

    const qorva_runtime::CancelToken token = cancel.child();
    const Deadline deadline(token, settings.timeout);
    std::string text;
    while (auto event = stream->next(token)) {
        if (const auto* delta = std::get_if<qorva_providers::TextDelta>(&*event)) {
            text += delta->text;
        } else if (const auto* error = std::get_if<qorva_providers::ErrorEvent>(&*event)) {
            stream->close();
            return std::unexpected("provider returned an error event: " + error->message);
        } else if (std::holds_alternative<qorva_providers::Done>(*event)) {
            stream->close();
            std::string trimmed(qorva_base::trim(text));
            if (trimmed.empty())
                return std::unexpected(std::string("provider returned an empty paraphrase"));
            return trimmed;
        }
    }
    stream->close();
    if (deadline.expired())
        return std::unexpected("paraphrase timed out after " + short_seconds(settings.timeout));
    return std::unexpected(std::string("stream ended before any Done/Error event"));
}

void OnlineEvolution::evolve(Engine& engine, std::string_view session_label,
                             std::span<const Trajectory> trajectories) {
    const std::string label(session_label);
    if (trajectories.empty()) {
        QLOG_DEBUG(evolve_target,
                   "F-092: no turns recorded this session \xE2\x80\x94 skipping online evolution",
                   {{"session", label}});
        return;
    }
    const double score = trajectory_score(trajectories);
    const bool retained = score >= retain_threshold;

    if (engine.protocol_writer) {
        qorva_protocol::event::EvolutionEvent event;
        event.run_id = label;
        event.generation = 0;
        event.parent_id = "system_prompt";
        event.child_id = label + "/live/paraphrase";
        event.mutation_kind = "Paraphrase";
        event.score = score;
        event.retained = retained;
        if (auto written = engine.protocol_writer->write_event(event); !written) {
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

    const std::filesystem::path dir =
        qorva_config::config_home_dir(*engine.environment.env) / "evolved";
    const qorva_runtime::CancelToken overall_token = engine.cancel_token.child();
    std::expected<std::string, std::string> paraphrase;
    bool overall_expired = false;
    {
        const Deadline overall(overall_token, m_limits.overall);
        paraphrase = llm_paraphrase({engine.provider, engine.model,
                                     std::string(paraphrase_system_prompt), m_limits.request, 2048},
                                    engine.system_prompt, overall_token);
        overall_expired = overall.expired();
    }
    if (overall_expired) {
        QLOG_WARN(evolve_target,
                  "F-092: LLM paraphrase timed out \xE2\x80\x94 evolved prompt not persisted",
                  {{"session", label},
                   {"timeout_secs", static_cast<std::uint64_t>(m_limits.overall.count() / 1000)}});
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
    const std::filesystem::path path = dir / (label + ".md");
    const std::string content = fmt::format(
        "<!-- F-092 online-evolve: session={} score={:.4f} mutator=Paraphrase -->\n{}\n", label,
        score, *paraphrase);
    bool written = false;
    std::string error = "invalid session label for a file name";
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

} // namespace qorva_agent::engine
