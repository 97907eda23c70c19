/*
 * Stores one plan for each session as a JSON file in a "plans" directory and reads it back. Saving
 * and loading take the same path: the session id is checked first, then plans_dir finds and
 * creates the directory, then the file is written or read. The clock gives a plan its timestamp on
 * saving and later its age. Failures travel as PlanError values, which FilePlanStore turns into
 * plain text for its callers.
 */
#include <chrono>
#include <fmt/format.h>
#include <qorva_agent/engine/plans.hpp>
#include <qorva_base/fs.hpp>
#include <qorva_config/paths.hpp>

namespace qorva_agent::engine {

namespace fs = std::filesystem;

namespace {

// A clock set before 1970 yields 0. Without that check the cast to unsigned would turn a small
// negative count into a huge timestamp.
std::uint64_t unix_now(const qorva_base::Clock& clock) {
    const auto since = clock.now_system().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

} // namespace

// Built once, on the first call, and shared afterwards. The four key names are the format of the
// stored files, so renaming one also affects plans that are already on disk.
const qorva_json::Record<PersistedPlan>& PersistedPlan::record() {
    static const auto r = qorva_json::Record<PersistedPlan>("PersistedPlan")
                              .required("session_id", &PersistedPlan::session_id)
                              .required("ts_unix", &PersistedPlan::ts_unix)
                              .required("plan_text", &PersistedPlan::plan_text)
                              .required("source_product", &PersistedPlan::source_product);
    return r;
}

PlanError PlanError::io(std::error_code code) {
    return PlanError(Kind::Io, qorva_base::io_error_display(code));
}

PlanError PlanError::io_text(std::string text) {
    return PlanError(Kind::Io, std::move(text));
}

PlanError PlanError::invalid_data(std::string text) {
    return PlanError(Kind::InvalidData, std::move(text));
}

PlanError PlanError::invalid_id(std::string_view session_id) {
    return PlanError(Kind::InvalidId,
                     fmt::format("invalid session id for a plan file: '{}'", session_id));
}

// A given base wins over the configuration home, and "plans" is appended to either: base "/tmp/x"
// gives "/tmp/x/plans". The directory is created here, so even a load can create it, or fail
// because it cannot.
std::expected<fs::path, PlanError> plans_dir(const std::optional<fs::path>& base,
                                             const qorva_base::Environment& env) {
    fs::path dir = (base ? *base : qorva_config::config_home_dir(env)) / "plans";
    if (auto made = qorva_base::ensure_dir(dir, qorva_base::kPrivateDirMode); !made)
        return std::unexpected(PlanError::io(made.error()));
    return dir;
}

std::string persisted_plan_json(const PersistedPlan& plan) {
    return qorva_json::write(plan, qorva_json::Style::Pretty);
}

std::expected<fs::path, PlanError> save_persisted_plan(std::string_view session_id,
                                                       std::string_view plan_text,
                                                       const std::optional<fs::path>& base,
                                                       const qorva_base::Clock& clock,
                                                       const qorva_base::Environment& env) {
    // The id becomes a file name, so it is checked before plans_dir touches the disk: a refused id
    // leaves no directory behind.
    if (!qorva_base::is_plain_file_name(session_id))
        return std::unexpected(PlanError::invalid_id(session_id));
    auto dir = plans_dir(base, env);
    if (!dir) return std::unexpected(dir.error());
    fs::path path = *dir / fmt::format("{}.json", session_id);
    // The braces fill the fields by position. Three of the four are strings, so swapping two of
    // those would still compile and store them under the wrong keys.
    PersistedPlan plan{std::string(session_id), unix_now(clock), std::string(plan_text),
                       std::string(plan_source_product)};
    // The path depends on the id alone, so a later save for session "abc" goes to the same
    // "abc.json".
    if (auto written = qorva_base::write_file_atomic(path, persisted_plan_json(plan),
                                                     {.mode = qorva_base::kPrivateFileMode});
        !written)
        return std::unexpected(PlanError::io(written.error()));
    return path;
}

// Three outcomes must be kept apart: an empty optional means there is no plan, a value is the
// stored plan, and an error means that the id was refused, the directory or file could not be
// used, or the content did not parse.
std::expected<std::optional<PersistedPlan>, PlanError>
load_persisted_plan(std::string_view session_id, const std::optional<fs::path>& base,
                    const qorva_base::Environment& env) {
    if (!qorva_base::is_plain_file_name(session_id))
        return std::unexpected(PlanError::invalid_id(session_id));
    auto dir = plans_dir(base, env);
    if (!dir) return std::unexpected(dir.error());
    const fs::path path = *dir / fmt::format("{}.json", session_id);
    // The file's own status, through a link: a link to nowhere is no plan, as is a status that
    // cannot be read.
    std::error_code status_error;
    if (!fs::exists(fs::status(path, status_error)) || status_error)
        return std::optional<PersistedPlan>();
    auto text = qorva_base::read_file_capped(path, max_plan_file_bytes);
    if (!text) return std::unexpected(PlanError::io_text(text.error().display()));
    auto plan = qorva_json::read<PersistedPlan>(*text);
    if (!plan) return std::unexpected(PlanError::invalid_data(plan.error().display()));
    return std::optional<PersistedPlan>(std::move(*plan));
}

// A timestamp in the future counts as age 0 and does not wrap around: with now at 160, a plan of
// 100 is 60 seconds old and a plan of 200 is 0.
std::uint64_t plan_age_seconds(const PersistedPlan& plan, const qorva_base::Clock& clock) {
    const std::uint64_t now = unix_now(clock);
    return now > plan.ts_unix ? now - plan.ts_unix : 0;
}

// The path of the saved file is dropped, and an error keeps only its display text, so callers
// cannot tell its kind.
std::expected<void, std::string> FilePlanStore::save_plan(std::string_view session_id,
                                                          std::string_view plan) {
    auto saved = save_persisted_plan(session_id, plan, m_base, *m_clock, *m_env);
    if (!saved) return std::unexpected(saved.error().display());
    return {};
}

} // namespace qorva_agent::engine
