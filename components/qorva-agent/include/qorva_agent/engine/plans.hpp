#pragma once
// Persisted plans: the last plan of each session, one pretty-printed JSON file per session in the
// `plans` directory of the data home, so that a later session under the same id can be told that
// a plan is waiting.
//
//     auto path = save_persisted_plan("a1b2c3", "1. read\n2. fix", std::nullopt);
//     auto plan = load_persisted_plan("a1b2c3", std::nullopt);   // optional<PersistedPlan>
//     // <data home>/plans/a1b2c3.json:
//     // {
//     //   "session_id": "a1b2c3",
//     //   "ts_unix": 1766000000,
//     //   "plan_text": "1. read\n2. fix",
//     //   "source_product": "quorvel-core"
//     // }

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <qorva_agent/engine/services.hpp>
#include <qorva_base/clock.hpp>
#include <qorva_base/env.hpp>
#include <qorva_json/record.hpp>
#include <string>
#include <string_view>
#include <system_error>

namespace qorva_agent::engine {

/// The `source_product` of every plan this program writes.
inline constexpr std::string_view plan_source_product = "quorvel-core";
/// The largest plan file that is read; a larger one is an I/O error.
inline constexpr std::size_t max_plan_file_bytes = 4 * 1024 * 1024;

/// The stored plan of one session. Read from the object form (all four members required) or the
/// array form of the four values in member order; written in member order.
struct PersistedPlan {
    std::string session_id;
    std::uint64_t ts_unix = 0;
    std::string plan_text;
    std::string source_product;

    static const qorva_json::Record<PersistedPlan>& record();
    friend bool operator==(const PersistedPlan&, const PersistedPlan&) = default;
};

/// Why a plan could not be saved or loaded.
class PlanError {
public:
    enum class Kind {
        Io,          ///< creating the directory, reading or writing the file failed
        InvalidData, ///< the file is not a valid plan (the reader's message and position)
        InvalidId,   ///< the session id is not a plain file name; nothing was touched
    };

    [[nodiscard]] static PlanError io(std::error_code code);
    [[nodiscard]] static PlanError io_text(std::string text);
    [[nodiscard]] static PlanError invalid_data(std::string text);
    [[nodiscard]] static PlanError invalid_id(std::string_view session_id);

    [[nodiscard]] Kind kind() const { return m_kind; }
    /// Io: the OS error ("Permission denied (os error 13)"); InvalidData: the reader's message,
    /// then " at line L column C" when a position is known ("missing field `plan_text` at line
    /// 5 column 1"); InvalidId: "invalid session id for a plan file: '{id}'".
    [[nodiscard]] const std::string& display() const { return m_text; }

    friend bool operator==(const PlanError&, const PlanError&) = default;

private:
    PlanError(Kind kind, std::string text) : m_kind(kind), m_text(std::move(text)) {}
    Kind m_kind;
    std::string m_text;
};

/// `base` (or the data home when absent) joined with "plans", created with its missing parents
/// (0700: plans are drawn from conversations).
/// Errors: the I/O error of the creation.
[[nodiscard]] std::expected<std::filesystem::path, PlanError>
plans_dir(const std::optional<std::filesystem::path>& base,
          const qorva_base::Environment& env = qorva_base::process_environment());

/// The plan's JSON text: two-space indentation, members in declaration order, no final line feed.
[[nodiscard]] std::string persisted_plan_json(const PersistedPlan& plan);

/// Writes `<session_id>.json` (0600) in the plans directory atomically with the clock's time (0
/// before 1970) and returns its path. A session id that is empty, ".", "..", or holds "/" or a NUL
/// byte is refused (InvalidId) so that no file outside the directory is ever written.
[[nodiscard]] std::expected<std::filesystem::path, PlanError>
save_persisted_plan(std::string_view session_id, std::string_view plan_text,
                    const std::optional<std::filesystem::path>& base,
                    const qorva_base::Clock& clock = qorva_base::system_clock(),
                    const qorva_base::Environment& env = qorva_base::process_environment());

/// The plan of `session_id`: nothing when its file does not exist (or its metadata cannot be
/// read), the plan when it reads and parses, else the I/O, invalid-data or invalid-id error.
[[nodiscard]] std::expected<std::optional<PersistedPlan>, PlanError>
load_persisted_plan(std::string_view session_id, const std::optional<std::filesystem::path>& base,
                    const qorva_base::Environment& env = qorva_base::process_environment());

/// Seconds from `ts_unix` to the clock's now; 0 when the plan lies in the future or the clock
/// reads before 1970.
[[nodiscard]] std::uint64_t plan_age_seconds(const PersistedPlan& plan,
                                             const qorva_base::Clock& clock);

/// The engine's plan store over the plan files (the default base: the data home).
class FilePlanStore final : public PlanStore {
public:
    explicit FilePlanStore(std::optional<std::filesystem::path> base = std::nullopt,
                           const qorva_base::Clock& clock = qorva_base::system_clock(),
                           const qorva_base::Environment& env = qorva_base::process_environment())
        : m_base(std::move(base)), m_clock(&clock), m_env(&env) {}

    /// Saves through `save_persisted_plan`; the error's display text otherwise.
    [[nodiscard]] std::expected<void, std::string> save_plan(std::string_view session_id,
                                                             std::string_view plan) override;

private:
    std::optional<std::filesystem::path> m_base;
    const qorva_base::Clock* m_clock;
    const qorva_base::Environment* m_env;
};

} // namespace qorva_agent::engine
