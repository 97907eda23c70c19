#pragma once
// What the `cronjob` tool hands its scheduler and gets back: the schedule as the model wrote it,
// the create and update requests, the flat job description, and the scheduler interface itself
// (implemented over the cron store by the agent's tool backends).
//
//     std::shared_ptr<CronToolScheduler> scheduler = …;            // the bootstrap's
//     auto view = scheduler->create(CronJobSpec{.prompt = "report", .schedule = Interval{30}});
//     if (!view) return view.error().display();                     // the message alone

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qorva_tools::cronjob {

/// Fires once: "+<minutes>m" from a duration, or the timestamp text as the model wrote it.
struct OneShot {
    std::string when;
    friend bool operator==(const OneShot&, const OneShot&) = default;
};
/// Repeats every `minutes` (at least 1).
struct Interval {
    std::uint32_t minutes = 1;
    friend bool operator==(const Interval&, const Interval&) = default;
};
/// A cron expression, the trimmed input unchanged.
struct Cron {
    std::string expression;
    friend bool operator==(const Cron&, const Cron&) = default;
};
using ScheduleSpec = std::variant<OneShot, Interval, Cron>;

/// The create request.
struct CronJobSpec {
    std::optional<std::int64_t> repeat;
    std::string prompt;
    std::vector<std::string> skills;
    std::optional<std::string> name;
    std::optional<std::string> deliver;
    std::optional<std::string> model;
    std::optional<std::string> provider;
    std::optional<std::string> base_url;
    std::optional<std::string> script;
    ScheduleSpec schedule;
    friend bool operator==(const CronJobSpec&, const CronJobSpec&) = default;
};

/// A field that may be given without a value (the input's text was blank).
using ClearableText = std::optional<std::optional<std::string>>;

/// The update request: absent fields are not given.
struct CronJobPatch {
    std::optional<std::string> prompt;
    std::optional<std::string> name;
    std::optional<std::string> deliver;
    std::optional<std::vector<std::string>> skills;
    ClearableText model;
    ClearableText provider;
    ClearableText base_url;
    ClearableText script;
    std::optional<std::uint64_t> repeat;
    std::optional<ScheduleSpec> schedule;

    [[nodiscard]] bool empty() const {
        return !prompt && !name && !deliver && !skills && !model && !provider && !base_url && !script &&
               !repeat && !schedule;
    }
    friend bool operator==(const CronJobPatch&, const CronJobPatch&) = default;
};

/// The job as the model is shown it.
struct CronJobView {
    std::string job_id;
    std::string name;
    std::optional<std::string> skill;
    std::vector<std::string> skills;
    std::string prompt_preview;
    std::optional<std::string> model;
    std::optional<std::string> provider;
    std::optional<std::string> base_url;
    std::optional<std::string> schedule;
    std::optional<std::string> repeat;
    std::optional<std::string> deliver;
    std::optional<std::string> next_run_at;
    std::optional<std::string> last_run_at;
    std::optional<std::string> last_status;
    std::optional<std::string> last_delivery_error;
    bool enabled = true;
    std::optional<std::string> state;
    std::optional<std::string> paused_at;
    std::optional<std::string> paused_reason;
    std::optional<std::string> script;
    friend bool operator==(const CronJobView&, const CronJobView&) = default;
};

/// The failure of every scheduler operation; shown as its message alone.
class CronToolError {
public:
    enum class Kind {
        NotFound, ///< no job with the id: "Job '<id>' not found"
        Invalid,  ///< a schedule or expression that cannot be used
        Store,    ///< any other store failure, with the store's own text
    };
    CronToolError(Kind kind, std::string message) : m_kind(kind), m_message(std::move(message)) {}
    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] const std::string& display() const { return m_message; }
    friend bool operator==(const CronToolError&, const CronToolError&) = default;

private:
    Kind m_kind;
    std::string m_message;
};

/// The jobs behind the `cronjob` tool. Thread-safe; each call blocks until done.
class CronToolScheduler {
public:
    virtual ~CronToolScheduler() = default;
    [[nodiscard]] virtual std::expected<CronJobView, CronToolError> create(const CronJobSpec& spec) = 0;
    /// The enabled jobs, or all of them, in store order.
    [[nodiscard]] virtual std::expected<std::vector<CronJobView>, CronToolError>
    list(bool include_disabled) = 0;
    /// The job with exactly this id, or nothing.
    [[nodiscard]] virtual std::expected<std::optional<CronJobView>, CronToolError>
    get(std::string_view job_id) = 0;
    [[nodiscard]] virtual std::expected<CronJobView, CronToolError>
    update(std::string_view job_id, const CronJobPatch& patch) = 0;
    [[nodiscard]] virtual std::expected<CronJobView, CronToolError>
    pause(std::string_view job_id, const std::optional<std::string>& reason) = 0;
    [[nodiscard]] virtual std::expected<CronJobView, CronToolError> resume(std::string_view job_id) = 0;
    /// Makes the next runner tick find the job due.
    [[nodiscard]] virtual std::expected<CronJobView, CronToolError> trigger(std::string_view job_id) = 0;
    /// Removes the job; the view it had.
    [[nodiscard]] virtual std::expected<CronJobView, CronToolError> remove(std::string_view job_id) = 0;
};

} // namespace qorva_tools::cronjob
