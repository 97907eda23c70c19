/*
 * Serves cron job management as a single tool: execute picks a handler from the action field, the
 * handler validates the input and calls the CronToolScheduler, and the result goes back as JSON
 * text. Schedules, prompts and script paths pass through the checks in checks.hpp before the
 * scheduler sees them. Handlers that act on an existing job look it up first, so a missing job is
 * reported before other fields are examined. Jobs live behind the scheduler, to which the tool
 * holds a pointer. A separate helper turns the input and result of a create call into a notice for
 * recurring jobs.
 */
#include <qorva_tools/cronjob/tool.hpp>

#include <qorva_base/text.hpp>
#include <qorva_json/writer.hpp>
#include <qorva_tools/cronjob/checks.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace qorva_tools::cronjob {

namespace {

using nlohmann::json;

// The pointer refers to the string inside input, so it is valid only while input lives. Null
// covers a non-object input, a missing key and a value of another type alike, so callers cannot
// tell those apart.
const std::string* text_of(const json& input, std::string_view key) {
    if (!input.is_object()) return nullptr;
    auto it = input.find(key);
    if (it == input.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

// Unlike text_of this finds a value of any type, JSON null included; a null pointer means the key
// is absent or input is no object.
const json* member(const json& input, std::string_view key) {
    if (!input.is_object()) return nullptr;
    auto it = input.find(key);
    return it == input.end() ? nullptr : &*it;
}

bool is_blank(std::string_view text) { return qorva_base::trim(text).empty(); }

/// Trimmed, nothing when blank.
std::optional<std::string> trimmed_text(const json& input, std::string_view key) {
    const std::string* text = text_of(input, key);
    if (text == nullptr || is_blank(*text)) return std::nullopt;
    return std::string(qorva_base::trim(*text));
}

/// A JSON integer that fits a signed 64-bit value.
std::optional<std::int64_t> repeat_of(const json& input) {
    const json* value = member(input, "repeat");
    if (value == nullptr || !value->is_number_integer()) return std::nullopt;
    // The library stores unsigned integers separately, and a value above the signed maximum would
    // turn negative in the conversion, so it is treated as not given.
    if (value->is_number_unsigned()) {
        const auto u = value->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    return value->get<std::int64_t>();
}

json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

std::string not_found(std::string_view id) {
    return fmt::format("Job with ID '{}' not found. Use action='list' to inspect jobs.", id);
}

json job_document(const CronJobView& view) { return json{{"job", job_view_to_json(view)}, {"success", true}}; }

enum class JobAction { Remove, Pause, Resume, Run };

// The checks all run before scheduler.create, so input refused here never reaches the scheduler.
// Their order decides which message is returned when several fields are wrong: schedule first,
// then prompt or skills, then script.
ToolOutput create(CronToolScheduler& scheduler, const json& input) {
    const std::string* schedule_text = text_of(input, "schedule");
    if (schedule_text == nullptr || is_blank(*schedule_text))
        return error_result_json("schedule is required for create");
    auto schedule = parse_schedule(*schedule_text);
    if (!schedule) return error_result_json(schedule.error());
    const std::string* prompt_text = text_of(input, "prompt");
    const std::string prompt = prompt_text != nullptr ? *prompt_text : std::string();
    std::vector<std::string> skills = collect_skills(input);
    if (is_blank(prompt) && skills.empty())
        return error_result_json("create requires either prompt or at least one skill");
    // Tests for empty rather than blank: a prompt of spaces next to a skill is still scanned,
    // because it goes into the spec untrimmed.
    if (!prompt.empty()) {
        if (auto refused = scan_cron_prompt(prompt)) return error_result_json(*refused);
    }
    if (const std::string* script = text_of(input, "script"); script != nullptr && !is_blank(*script)) {
        if (auto refused = check_script_path(*script)) return error_result_json(*refused);
    }
    CronJobSpec spec;
    // A repeat that is missing, fractional or a string counts as not given and raises no error.
    spec.repeat = repeat_of(input);
    spec.prompt = prompt;
    spec.skills = std::move(skills);
    spec.name = trimmed_text(input, "name");
    spec.deliver = trimmed_text(input, "deliver");
    spec.model = trimmed_text(input, "model");
    spec.provider = trimmed_text(input, "provider");
    spec.base_url = read_base_url(member(input, "base_url"));
    spec.script = trimmed_text(input, "script");
    spec.schedule = std::move(*schedule);
    auto view = scheduler.create(spec);
    if (!view) return error_result_json(view.error().display());
    json document = job_view_to_json(*view);
    // The job's fields stand at the top level and again under "job". created_recurring_job_notice
    // reads the top-level name, job_id, schedule and deliver, so they must stay there.
    document["job"] = job_view_to_json(*view);
    document["message"] = fmt::format("Cron job '{}' created.", view->name);
    document["success"] = true;
    return value_to_json_text(document);
}

ToolOutput list(CronToolScheduler& scheduler, const json& input) {
    const json* flag = member(input, "include_disabled");
    // Disabled jobs are asked for only on a real boolean true; the string "true" counts as false.
    auto views = scheduler.list(flag != nullptr && flag->is_boolean() && flag->get<bool>());
    if (!views) return error_result_json(views.error().display());
    json jobs = json::array();
    for (const auto& view : *views) jobs.push_back(job_view_to_json(view));
    return value_to_json_text(json{{"count", views->size()}, {"jobs", std::move(jobs)}, {"success", true}});
}

/// The trimmed id of an existing job, or the answer that ends the call.
std::expected<std::string, ToolOutput> existing_job(CronToolScheduler& scheduler, const json& input,
                                                    std::string_view missing) {
    const std::string* id_text = text_of(input, "job_id");
    if (id_text == nullptr || is_blank(*id_text)) return std::unexpected(error_result_json(missing));
    std::string id(qorva_base::trim(*id_text));
    // The result has two layers: the outer one holds an error when the lookup itself failed, the
    // inner one is empty when no such job exists.
    auto found = scheduler.get(id);
    if (!found) return std::unexpected(error_result_json(found.error().display()));
    if (!*found) return std::unexpected(error_result_json(not_found(id)));
    return id;
}

// Builds a patch from the fields the input names, then sends it in one scheduler.update call. A
// failed check returns before that call, so a request with one bad field changes nothing.
ToolOutput update(CronToolScheduler& scheduler, const json& input) {
    auto id = existing_job(scheduler, input, "job_id is required for update");
    if (!id) return id.error();
    CronJobPatch patch;
    if (const std::string* prompt = text_of(input, "prompt")) {
        if (auto refused = scan_cron_prompt(*prompt)) return error_result_json(*refused);
        patch.prompt = *prompt;
    }
    if (const std::string* name = text_of(input, "name")) patch.name = *name;
    if (const std::string* deliver = text_of(input, "deliver")) patch.deliver = *deliver;
    // Presence of either key is enough, so "skills": [] puts an empty list in the patch, the
    // schema's way to clear them. Testing the collected list for emptiness instead would lose that
    // case.
    if (member(input, "skills") != nullptr || member(input, "skill") != nullptr) patch.skills = collect_skills(input);
    // The text_of test separates a field that was not sent from one sent blank: the first leaves
    // the patch alone, the second assigns the empty result of trimmed_text.
    if (text_of(input, "model") != nullptr) patch.model = trimmed_text(input, "model");
    if (text_of(input, "provider") != nullptr) patch.provider = trimmed_text(input, "provider");
    if (text_of(input, "base_url") != nullptr) patch.base_url = read_base_url(member(input, "base_url"));
    if (const std::string* script = text_of(input, "script")) {
        // A blank script names no path to check; it is the form the schema gives for clearing the
        // script.
        if (!is_blank(*script)) {
            if (auto refused = check_script_path(*script)) return error_result_json(*refused);
        }
        patch.script = trimmed_text(input, "script");
    }
    // Negatives are raised to 0 before the cast, since -1 cast directly would become the largest
    // unsigned 64-bit number.
    if (auto repeat = repeat_of(input)) patch.repeat = static_cast<std::uint64_t>(std::max<std::int64_t>(*repeat, 0));
    if (const std::string* schedule_text = text_of(input, "schedule")) {
        auto schedule = parse_schedule(*schedule_text);
        if (!schedule) return error_result_json(schedule.error());
        patch.schedule = std::move(*schedule);
    }
    // Catches a request with a job_id but no other field of a usable type, such as a repeat given
    // as a string.
    if (patch.empty()) return error_result_json("No updates provided.");
    auto view = scheduler.update(*id, patch);
    if (!view) return error_result_json(view.error().display());
    return value_to_json_text(job_document(*view));
}

// Shared path of pause, resume, remove and run: find the job, call one scheduler method, format
// the view it returns. Finding the job does not make the second call certain to succeed, so its
// error is handled too.
ToolOutput run_job_action(CronToolScheduler& scheduler, const json& input, JobAction action) {
    auto id = existing_job(scheduler, input, "job_id is required for this action");
    if (!id) return id.error();
    std::optional<std::string> reason;
    // Only pause uses the reason; for the other actions it is read and ignored.
    if (const std::string* text = text_of(input, "reason")) reason = *text;
    std::expected<CronJobView, CronToolError> view = [&]() {
        switch (action) {
        case JobAction::Pause: return scheduler.pause(*id, reason);
        case JobAction::Resume: return scheduler.resume(*id);
        case JobAction::Run: return scheduler.trigger(*id);
        case JobAction::Remove: break;
        }
        return scheduler.remove(*id);
    }();
    if (!view) return error_result_json(view.error().display());
    if (action != JobAction::Remove) return value_to_json_text(job_document(*view));
    // The job is described from the view that remove returned, reduced to its id, name and
    // schedule.
    return value_to_json_text(json{
        {"message", fmt::format("Cron job '{}' removed.", view->name)},
        {"removed_job", {{"id", view->job_id}, {"name", view->name}, {"schedule", optional_text(view->schedule)}}},
        {"success", true}});
}

json string_property(std::string_view description) {
    return json{{"type", "string"}, {"description", description}};
}

} // namespace

// The scheduler must not be null, as execute dereferences it without a test.
CronJobTool::CronJobTool(std::shared_ptr<CronToolScheduler> scheduler)
    : CatalogTool(ToolKind::Cronjob, BackendState::Configured), m_scheduler(std::move(scheduler)) {}

nlohmann::json CronJobTool::input_schema() const {
    json properties = {
        {"action", string_property("One of: create, list, update, pause, resume, remove, run")},
        {"job_id", string_property("Required for update/pause/resume/remove/run")},
        {"prompt", string_property("For create: the full self-contained prompt.")},
        {"schedule",
         string_property("For create/update. RECURRING (repeats forever) — ALWAYS use the interval form "
                         "for 'every N minutes/hours/days': 'every 30m', 'every 2h', 'every 1d'. "
                         "ONE-SHOT (fires once) — a bare duration '30m'/'2h' (runs once after that "
                         "delay) or an ISO timestamp '2026-06-05T14:00:00'. Advanced recurring — a "
                         "5-field cron like '0 9 * * *' (09:00 daily). NEVER encode a recurring 'every "
                         "N' request as a pinned cron/timestamp (e.g. '13 11 5 6 *') — that fires at "
                         "most once. When in doubt for a repeating reminder, use 'every Nm'/'every Nh'.")},
        {"name", string_property("Optional human-friendly name")},
        {"repeat",
         {{"type", "integer"},
          {"description", "Optional repeat count. Omit for defaults (once for one-shot, forever for recurring)."}}},
        {"deliver", string_property("Delivery target. Omit to auto-deliver back to current chat.")},
        {"include_disabled", {{"type", "boolean"}, {"description", "For list: include paused/disabled jobs."}}},
        {"skill", string_property("Optional single skill (legacy).")},
        {"skills",
         {{"type", "array"},
          {"items", {{"type", "string"}}},
          {"description", "Optional ordered list of skill names. On update, [] clears."}}},
        {"model", string_property("Optional per-job model override.")},
        {"provider", string_property("Optional per-job provider override.")},
        {"base_url", string_property("Optional per-job base_url override.")},
        {"reason", string_property("Optional reason for pause.")},
        {"script", string_property("Optional Python script path under ~/.quorvel/scripts/. Pass '' on "
                                   "update to clear.")},
    };
    // Only action is required by the schema; what each action needs beyond it is enforced in the
    // handlers.
    return json{{"type", "object"}, {"properties", std::move(properties)}, {"required", json::array({"action"})}};
}

ToolOutput CronJobTool::execute(nlohmann::json input) const {
    const std::string* action_text = text_of(input, "action");
    const std::string_view trimmed = action_text != nullptr ? qorva_base::trim(*action_text) : std::string_view();
    if (trimmed.empty()) return error_result_json("action is required");
    // The action matches in any ASCII case and with surrounding spaces: " Pause " works like
    // "pause".
    const std::string action = qorva_base::to_ascii_lowercase(trimmed);
    CronToolScheduler& scheduler = *m_scheduler;
    if (action == "create") return create(scheduler, input);
    if (action == "list") return list(scheduler, input);
    if (action == "update") return update(scheduler, input);
    if (action == "pause") return run_job_action(scheduler, input, JobAction::Pause);
    if (action == "resume") return run_job_action(scheduler, input, JobAction::Resume);
    if (action == "remove") return run_job_action(scheduler, input, JobAction::Remove);
    // run_now and trigger are accepted as synonyms although the schema lists only run.
    if (action == "run" || action == "run_now" || action == "trigger")
        return run_job_action(scheduler, input, JobAction::Run);
    return error_result_json(fmt::format("Unknown cron action '{}'", action));
}

// Merges the skills array, or a lone string under skills, with the single skill field into one
// ordered list without blanks or duplicates; the first occurrence fixes the position. With skills
// ["a", " b", "a"] and skill "c" the result is a, b, c. Array elements that are not strings are
// skipped.
std::vector<std::string> collect_skills(const nlohmann::json& input) {
    std::vector<std::string> out;
    auto add = [&](const std::string& name) {
        const std::string_view trimmed = qorva_base::trim(name);
        if (trimmed.empty()) return;
        if (std::find(out.begin(), out.end(), trimmed) != out.end()) return;
        out.emplace_back(trimmed);
    };
    if (const json* skills = member(input, "skills")) {
        if (skills->is_array()) {
            for (const auto& item : *skills)
                if (item.is_string()) add(item.get_ref<const std::string&>());
        } else if (skills->is_string()) {
            add(skills->get_ref<const std::string&>());
        }
    }
    if (const std::string* skill = text_of(input, "skill")) add(*skill);
    return out;
}

// Removes surrounding spaces and all trailing slashes, so "host/v1//" becomes "host/v1" and text
// of slashes alone gives nothing.
std::optional<std::string> read_base_url(const nlohmann::json* value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    std::string_view text = qorva_base::trim(value->get_ref<const std::string&>());
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

// Returns text only for a successful create of a recurring job. Whether it recurs is decided by
// parsing the requested schedule again, while the id, name, schedule and delivery shown come from
// the result.
std::optional<std::string> created_recurring_job_notice(const nlohmann::json& input,
                                                        std::string_view result) {
    const std::string* action = text_of(input, "action");
    const std::string* schedule_text = text_of(input, "schedule");
    if (action == nullptr || *action != "create" || schedule_text == nullptr) return std::nullopt;
    const auto schedule = parse_schedule(*schedule_text);
    if (!schedule || std::holds_alternative<OneShot>(*schedule)) return std::nullopt;
    // With exceptions off, malformed text yields a discarded value, which fails the is_object test
    // below.
    const json answer = json::parse(result, nullptr, /*allow_exceptions=*/false);
    if (!answer.is_object() || answer.value("success", false) != true) return std::nullopt;
    const auto text = [&](std::string_view key) {
        const auto it = answer.find(key);
        // Null and missing fields both become "", because job_view_to_json writes an absent
        // optional as null.
        return it != answer.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string deliver = text("deliver");
    return fmt::format("The model created the recurring cron job '{}' (id {}): schedule `{}`, {}. "
                       "It runs in later sessions too, without asking; remove it with "
                       "`quorvel-core cron remove {}`.",
                       text("name"), text("job_id"), text("schedule"),
                       deliver.empty() ? std::string("no delivery")
                                       : fmt::format("delivery to `{}`", deliver),
                       text("job_id"));
}

// Absent optionals are written as null rather than left out, so the set of keys is the same for
// each job.
nlohmann::json job_view_to_json(const CronJobView& view) {
    return json{{"job_id", view.job_id},
                {"name", view.name},
                {"skill", optional_text(view.skill)},
                {"skills", view.skills},
                {"prompt_preview", view.prompt_preview},
                {"model", optional_text(view.model)},
                {"provider", optional_text(view.provider)},
                {"base_url", optional_text(view.base_url)},
                {"schedule", optional_text(view.schedule)},
                {"repeat", optional_text(view.repeat)},
                {"deliver", optional_text(view.deliver)},
                {"next_run_at", optional_text(view.next_run_at)},
                {"last_run_at", optional_text(view.last_run_at)},
                {"last_status", optional_text(view.last_status)},
                {"last_delivery_error", optional_text(view.last_delivery_error)},
                {"enabled", view.enabled},
                {"state", optional_text(view.state)},
                {"paused_at", optional_text(view.paused_at)},
                {"paused_reason", optional_text(view.paused_reason)},
                {"script", optional_text(view.script)}};
}

} // namespace qorva_tools::cronjob
