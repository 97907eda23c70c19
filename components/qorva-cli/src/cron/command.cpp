#include <qorva_cli/cron/command.hpp>

#include "../output.hpp"

#include <qorva_agent/cron/target_lookup.hpp>
#include <qorva_base/ids.hpp>
#include <qorva_config/loader.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_cron/expression.hpp>
#include <qorva_cron/history.hpp>
#include <qorva_cron/runner.hpp>
#include <qorva_json/reader.hpp>
#include <qorva_json/writer.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace qorva_cli {

namespace {

using qorva_base::Error;
using Result = std::expected<void, Error>;

Error cron_error(const qorva_cron::CronError& error) { return Error(error.display()); }

/// Left-aligned in `width` characters, never cut.
std::string pad(std::string_view text, std::size_t width) {
    std::string out(text);
    const std::size_t count = qorva_base::code_point_count(text);
    if (count < width) out.append(width - count, ' ');
    return out;
}

/// "%Y-%m-%dT%H:%M:%SZ": UTC, whole seconds.
std::string seconds_text(qorva_cron::Timestamp timestamp) {
    return qorva_cron::format_timestamp(qorva_cron::Timestamp{timestamp.seconds, 0});
}

std::string last_fired_text(const qorva_cron::CronJob& job) {
    return job.last_fired ? seconds_text(*job.last_fired) : "never";
}

/// How many of a job's newest fire records are looked through for its last result's reason.
constexpr std::size_t kReasonLookBack = 20;

/// The reason of the job's last `no_sink` result: the document keeps none, its fire record in
/// the history (the newest one of the same tick) does.
std::optional<std::string> no_sink_reason(const qorva_cron::CronJob& job,
                                          const std::optional<std::filesystem::path>& history_path) {
    if (!job.last_result || !job.last_fired) return std::nullopt;
    const auto* stored = std::get_if<qorva_cron::CronFireNoSink>(&*job.last_result);
    if (stored == nullptr) return std::nullopt;
    if (stored->reason) return stored->reason;
    for (const auto& record : qorva_cron::read_cron_history(job.id, kReasonLookBack, history_path)) {
        if (record.fired_at != *job.last_fired) continue;
        const auto* logged = std::get_if<qorva_cron::CronFireNoSink>(&record.outcome);
        return logged != nullptr ? logged->reason : std::nullopt;
    }
    return std::nullopt;
}

/// `reason`: that of a `no_sink` outcome (`no_sink_reason`).
std::string last_result_text(const std::optional<qorva_cron::CronFireOutcome>& outcome,
                             const std::optional<std::string>& reason) {
    if (!outcome) return "none (never fired)";
    if (const auto* success = std::get_if<qorva_cron::CronFireSuccess>(&*outcome))
        return fmt::format("success ({}ms)", success->duration_ms);
    if (const auto* error = std::get_if<qorva_cron::CronFireError>(&*outcome)) return "error: " + error->message;
    // Recorded by the daemon, which performs nothing: the occurrence is used up, nothing went out.
    if (reason == qorva_cron::kNoSinkAgentWithoutChannel)
        return "no-sink (nothing was sent: the agents running had no such channel)";
    return "no-sink (nothing was sent: no agent was running to perform it)";
}

std::string history_outcome_text(const qorva_cron::CronFireOutcome& outcome) {
    if (const auto* success = std::get_if<qorva_cron::CronFireSuccess>(&outcome))
        return fmt::format("success ({}ms)", success->duration_ms);
    if (const auto* error = std::get_if<qorva_cron::CronFireError>(&outcome)) return "error: " + error->message;
    return "no-sink (nothing sent)";
}

Result list(qorva_cron::FileCronStore& store) {
    auto checked = store.list_checked();
    if (!checked) return std::unexpected(cron_error(checked.error()).context("cron list failed"));
    const auto& jobs = checked->jobs;
    std::string out;
    if (jobs.empty()) {
        out = fmt::format("(no cron jobs)\nstore: {}\n", store.jobs_path().string());
    } else {
        for (const auto& job : jobs) {
            out += fmt::format("{} {}  {}  {}  last_fired={}\n", job.enabled ? "on " : "off", job.id,
                               pad(job.expression, 20), pad(describe_cron_target(job.target), 30),
                               last_fired_text(job));
        }
        // "on" would otherwise say that a job of an unsigned document fires.
        if (auto withheld = qorva_cron::unsigned_jobs_text(checked->verification))
            out += fmt::format("every job above {}\n", *withheld);
    }
    write_out(out);
    return {};
}

std::expected<qorva_cron::TargetRepr, Error> target_of(const CronAdd& add) {
    const bool s = add.slash.has_value();
    const bool c = add.channel.has_value();
    const bool t = add.text.has_value();
    const bool k = add.skill.has_value();
    const bool a = add.args.has_value();
    if (s && !c && !t && !k && !a) {
        // The runner has no slash-command dispatcher: the job would be logged at each fire and
        // counted a success, but nothing would run.
        return std::unexpected(Error("`--slash` jobs never run: cron cannot run slash commands in this build "
                                     "(it would only log them); schedule a skill (`--skill <NAME>`) or a "
                                     "channel message (`--channel <NAME> --text <TEXT>`) instead"));
    }
    if (c && !s && !k && !a) {
        if (!t) return std::unexpected(Error("`--channel` requires `--text \"...\"`"));
        return qorva_cron::ChannelTarget{*add.channel, *add.text};
    }
    if (k && !s && !c && !t) {
        if (!a) return qorva_cron::SkillTarget{*add.skill, nlohmann::json::object()};
        auto args = qorva_json::parse(*add.args);
        if (!args) {
            return std::unexpected(Error(args.error().display())
                                       .context(fmt::format("`--args` is not valid JSON: {}", *add.args)));
        }
        return qorva_cron::SkillTarget{*add.skill, std::move(*args)};
    }
    if (!s && !c && !t && !k) {
        return std::unexpected(Error("must provide exactly one target: `--slash <CMD>`, `--channel <NAME> "
                                     "--text <TEXT>`, or `--skill <NAME>`"));
    }
    return std::unexpected(Error("`--slash`, `--channel`, and `--skill` are mutually exclusive"));
}

/// What the agent would not find when the job fires (its channel or skill), looked up as its
/// cron handler looks it up; nothing when it is found or the lookup cannot be made.
std::optional<std::string> missing_target(const qorva_cron::TargetRepr& target) {
    if (std::holds_alternative<qorva_cron::SlashTarget>(target)) return std::nullopt;
    std::shared_ptr<const qorva_config::CredentialsStore> credentials;
    if (std::holds_alternative<qorva_cron::ChannelTarget>(target)) {
        // The channels' secrets come from the configured store; no provider key or model is needed.
        qorva_config::ConfigOverrides overrides;
        overrides.api_key = std::string();
        qorva_config::LoadContext context;
        context.model_need = qorva_config::ModelNeed::NotNeeded;
        context.requests = qorva_config::Requests::None;
        if (auto loaded = qorva_config::load_config(overrides, context)) {
            if (auto opened = qorva_config::open_credentials_store(loaded->storage.credentials)) credentials = *opened;
        }
    }
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    return qorva_agent::cron::missing_cron_target(target, qorva_agent::cron::cron_target_lookup(credentials, cwd));
}

Result add(qorva_cron::FileCronStore& store, const CronAdd& add) {
    auto target = target_of(add);
    if (!target) return std::unexpected(target.error());
    if (auto checked = qorva_cron::normalize_cron_expression(add.expression); !checked)
        return std::unexpected(cron_error(checked.error()).context("could not create cron job"));
    qorva_cron::CronJob job;
    job.id = qorva_base::Uuid::new_v4().to_string();
    job.expression = add.expression;
    job.target = std::move(*target);
    job.enabled = true;
    job.created_at = qorva_base::to_utc_timestamp(qorva_base::system_clock().now_system());
    const std::string id = job.id;
    const auto missing = missing_target(job.target);
    if (auto added = store.add(std::move(job)); !added)
        return std::unexpected(cron_error(added.error()).context("cron add failed"));
    write_out(fmt::format("added {}\n", id));
    // Stored all the same: the channel or skill may be set up after the job.
    if (missing)
        write_err(fmt::format("quorvel-core cron: warning: {}; the job is stored, and every fire fails until it exists\n", *missing));
    return {};
}

/// "enabled" or "disabled", or, for a stored expression that no longer parses (the file edited
/// by hand, or written before a rule it breaks), "broken: " and why: the runner skips such a job
/// and it never fires.
std::string state_text(const qorva_cron::CronJob& job, qorva_cron::TagVerification verification) {
    if (auto checked = qorva_cron::normalize_cron_expression(job.expression); !checked)
        return "broken: " + checked.error().display();
    if (!job.enabled) return "disabled";
    if (auto withheld = qorva_cron::unsigned_jobs_text(verification)) return fmt::format("enabled, but {}", *withheld);
    return "enabled";
}

Result status(qorva_cron::FileCronStore& store, const std::string& id,
              const std::optional<std::filesystem::path>& history_path) {
    auto checked = store.list_checked();
    if (!checked) return std::unexpected(cron_error(checked.error()).context("cron list failed"));
    auto& jobs = checked->jobs;
    auto it = std::find_if(jobs.begin(), jobs.end(), [&](const qorva_cron::CronJob& j) { return j.id == id; });
    if (it == jobs.end()) return std::unexpected(Error(fmt::format("job not found: {}", id)));
    write_out(fmt::format("id:          {}\nexpression:  {}\ntarget:      {}\nstate:       {}\n"
                          "created_at:  {}\nlast_fired:  {}\nlast_result: {}\n",
                          it->id, it->expression, describe_cron_target(it->target),
                          state_text(*it, checked->verification), seconds_text(it->created_at),
                          last_fired_text(*it), last_result_text(it->last_result, no_sink_reason(*it, history_path))));
    return {};
}

/// The job's fire records, newest first, one line each; `empty_text` when there are none.
template <class Line>
Result print_records(const std::string& id, std::uint64_t limit, const std::optional<std::filesystem::path>& path,
                     std::string_view empty_text, Line line) {
    const auto records = qorva_cron::read_cron_history(id, static_cast<std::size_t>(limit), path);
    if (records.empty()) {
        write_out(fmt::format("({} {})\n", empty_text, id));
        return {};
    }
    std::string out;
    for (const auto& record : records) out += line(record);
    write_out(out);
    return {};
}

Result history(const CronHistory& args, const std::optional<std::filesystem::path>& path) {
    return print_records(args.id, args.limit, path, "no fire records for", [](const qorva_cron::CronFireRecord& record) {
        return fmt::format("{}  {}\n", seconds_text(record.fired_at), history_outcome_text(record.outcome));
    });
}

Result logs(const CronLogs& args, const std::optional<std::filesystem::path>& path) {
    return print_records(args.id, args.limit, path, "no log records for", [&](const qorva_cron::CronFireRecord& record) {
        std::string_view level = "WARN ";
        std::string message = "no sink; nothing sent";
        if (const auto* success = std::get_if<qorva_cron::CronFireSuccess>(&record.outcome)) {
            level = "INFO ";
            message = fmt::format("fired ok duration_ms={}", success->duration_ms);
        } else if (const auto* error = std::get_if<qorva_cron::CronFireError>(&record.outcome)) {
            message = "dispatch failed: " + error->message;
        }
        return fmt::format("{}  {}  qorva_cron::runner  job_id={}  {}\n", seconds_text(record.fired_at), level,
                           args.id, message);
    });
}

/// `remove`, `enable`, `disable`: one store call and one line.
Result one_change(std::expected<void, qorva_cron::CronError> done, std::string_view wrapper,
                  std::string_view verb, const std::string& id) {
    if (!done) return std::unexpected(cron_error(done.error()).context(std::string(wrapper)));
    write_out(fmt::format("{} {}\n", verb, id));
    return {};
}

} // namespace

// The daemon's parent side lives in daemon.cpp.
Result start_cron_daemon(qorva_cron::FileCronStore& store, const qorva_base::Environment& env);

std::string describe_cron_target(const qorva_cron::TargetRepr& target) {
    if (const auto* slash = std::get_if<qorva_cron::SlashTarget>(&target)) return "slash    " + slash->command;
    if (const auto* channel = std::get_if<qorva_cron::ChannelTarget>(&target)) {
        std::string text = channel->text;
        if (qorva_base::code_point_count(text) > 40)
            text = std::string(qorva_base::truncate_to_code_points(text, 39)) + "...";
        return "channel  " + channel->channel_name + " :: " + text;
    }
    const auto& skill = std::get<qorva_cron::SkillTarget>(target);
    return "skill    " + skill.name + " " + qorva_json::to_compact(skill.args);
}

std::expected<void, Error> cron_command(const CronCommand& command, qorva_cron::FileCronStore& store,
                                        const std::optional<std::filesystem::path>& history_path,
                                        const qorva_base::Environment& env) {
    return std::visit(
        [&](const auto& sub) -> Result {
            using T = std::decay_t<decltype(sub)>;
            if constexpr (std::is_same_v<T, CronList>) {
                return list(store);
            } else if constexpr (std::is_same_v<T, CronAdd>) {
                return add(store, sub);
            } else if constexpr (std::is_same_v<T, CronRemove>) {
                return one_change(store.remove(sub.id), "cron remove failed", "removed", sub.id);
            } else if constexpr (std::is_same_v<T, CronEnable>) {
                return one_change(store.set_enabled(sub.id, true), "cron enable failed", "enabled", sub.id);
            } else if constexpr (std::is_same_v<T, CronDisable>) {
                return one_change(store.set_enabled(sub.id, false), "cron disable failed", "disabled", sub.id);
            } else if constexpr (std::is_same_v<T, CronStatus>) {
                return status(store, sub.id, history_path);
            } else if constexpr (std::is_same_v<T, CronHistory>) {
                return history(sub, history_path);
            } else if constexpr (std::is_same_v<T, CronLogs>) {
                return logs(sub, history_path);
            } else {
                return start_cron_daemon(store, env);
            }
        },
        command);
}

RunResult run_cron_subcommand(const CronCommand& command) {
    auto store = qorva_cron::resolve_cron_store_dir();
    std::expected<void, Error> done;
    if (!store) {
        done = std::unexpected(
            cron_error(store.error()).context("could not resolve cron store path (no QUORVEL_HOME and no $HOME)"));
    } else {
        done = cron_command(command, *store, qorva_cron::default_cron_history_path());
    }
    if (done) return 0u;
    write_err(fmt::format("quorvel-core cron: {}\n", done.error().display_chain()));
    return 1u;
}

} // namespace qorva_cli
