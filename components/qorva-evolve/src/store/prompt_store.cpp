/*
 * Saves prompt variants in a SQLite table and reads the best ones back as typed rows, from which
 * small integer seeds are computed. Each store method takes the connection's lock first and holds
 * it until it returns, so its statements run and are destroyed under that lock. Reads share one
 * query and one row decoder, which checks column types and ranges instead of relying on SQLite's
 * conversions. Database errors and decoding failures both leave as the same error type, and a
 * failing read returns no partial result.
 */
#include <qorva_evolve/store/prompt_store.hpp>

#include <qorva_memory/db/sqlite.hpp>

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>

namespace qorva_evolve {
namespace {

namespace db = qorva_memory::db;
using Column = db::Statement::ColumnType;

// The placeholder numbers match the bind calls in record_variant, so a new column has to be added
// in both places.
constexpr std::string_view insert_sql =
    "INSERT INTO evolved_prompts (id, skill_name, parent_id, prompt_body, score, scorer, generation, "
    "created_at, metadata) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
// The order of the selected columns fixes the indexes 0 to 8 that decode_row reads. Placeholders
// count from 1, columns from 0.
constexpr std::string_view top_sql =
    "SELECT id, skill_name, parent_id, prompt_body, score, scorer, generation, created_at, metadata FROM "
    "evolved_prompts WHERE skill_name = ?1 AND scorer = ?2 ORDER BY score DESC, created_at DESC LIMIT ?3";

EvolveError db_error(const qorva_memory::DbError& error) {
    return EvolveError::prompt_store(error.message);
}

// The row under the statement, or the text of the first column that does not decode.
std::expected<EvolvedPrompt, std::string> decode_row(const db::Statement& row) {
    // The returned optional holds the failure, so an empty one means the column was read into the
    // output.
    auto text = [&](int index, std::string& out) -> std::optional<std::string> {
        if (row.column_type(index) != Column::Text)
            return fmt::format("invalid column type at index {}: expected TEXT", index);
        out = row.column_text(index);
        return std::nullopt;
    };
    // NULL leaves the output as it was, which is empty in a fresh EvolvedPrompt.
    auto optional_text = [&](int index, std::optional<std::string>& out) -> std::optional<std::string> {
        const auto type = row.column_type(index);
        if (type == Column::Null) return std::nullopt;
        if (type != Column::Text) return fmt::format("invalid column type at index {}: expected TEXT or NULL", index);
        out = row.column_text(index);
        return std::nullopt;
    };
    EvolvedPrompt prompt;
    // All six text columns are read while the list is built, and then the first failure in list
    // order is reported. A bad column 8 is therefore named ahead of a bad column 4, 6 or 7.
    for (auto failure : {text(0, prompt.id), text(1, prompt.skill_name), optional_text(2, prompt.parent_id),
                         text(3, prompt.prompt_body), text(5, prompt.scorer), optional_text(8, prompt.metadata)}) {
        if (failure) return std::unexpected(*failure);
    }
    // A whole number stored as an integer is accepted as a score, so 1 reads as 1.0; NULL, text
    // and blobs are refused.
    switch (row.column_type(4)) {
    case Column::Real: prompt.score = row.column_double(4); break;
    case Column::Integer: prompt.score = static_cast<double>(row.column_int64(4)); break;
    default: return std::unexpected(std::string("invalid column type at index 4: expected REAL"));
    }
    if (row.column_type(6) != Column::Integer)
        return std::unexpected(std::string("invalid column type at index 6: expected INTEGER"));
    const std::int64_t generation = row.column_int64(6);
    // Checked before narrowing, since the cast would wrap silently: 4294967296 would become
    // generation 0.
    if (generation < 0 || generation > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(fmt::format("integer {} out of range at index 6", generation));
    prompt.generation = static_cast<std::uint32_t>(generation);
    if (row.column_type(7) != Column::Integer)
        return std::unexpected(std::string("invalid column type at index 7: expected INTEGER"));
    prompt.created_at = row.column_int64(7);
    return prompt;
}

// A score of 0.85 gives 4.25 and so 4, 0.5 gives 2.5 and so 3, and 0.09 gives 0.45 and so 0. NaN
// is handled first because clamp lets it through and converting it to an integer is undefined.
std::uint64_t seed_of(double score) {
    if (std::isnan(score)) return 0;
    const double rounded = std::round(std::clamp(score, 0.0, 1.0) * 5.0); // halves away from zero
    return static_cast<std::uint64_t>(rounded);
}

} // namespace

std::expected<void, EvolveError> PromptStore::record_variant(const EvolvedPrompt& prompt) const {
    // Declared before the statement, so the statement is destroyed while the lock is still held.
    auto lock = m_db->lock();
    auto statement = db::Statement::prepare(lock.get(), insert_sql);
    if (!statement) return std::unexpected(db_error(statement.error()));
    statement->bind_text(1, prompt.id)
        .bind_text(2, prompt.skill_name)
        .bind_optional_text(3, prompt.parent_id)
        .bind_text(4, prompt.prompt_body)
        .bind_double(5, prompt.score)
        .bind_text(6, prompt.scorer)
        .bind_int64(7, prompt.generation)
        .bind_int64(8, prompt.created_at)
        .bind_optional_text(9, prompt.metadata);
    auto row = statement->step();
    if (!row) return std::unexpected(db_error(row.error()));
    // An INSERT without a RETURNING clause yields no row, so getting one is reported as an error.
    if (*row) return std::unexpected(EvolveError::prompt_store("Execute returned results"));
    return {};
}

namespace {

/// The rows of `top_sql` for one skill through `statement`, which is run again from the start.
std::expected<std::vector<EvolvedPrompt>, EvolveError> top_rows(db::Statement& statement, std::string_view skill,
                                                                std::string_view scorer, std::int64_t limit) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so this must
    // come before the binds when the statement is reused for the next skill.
    statement.reset();
    statement.bind_text(1, skill).bind_text(2, scorer).bind_int64(3, limit);
    std::vector<EvolvedPrompt> rows;
    std::optional<std::string> failure;
    auto walked = statement.for_each_row([&](const db::Statement& row) {
        // The callback returns nothing and so cannot stop the walk; after the first bad row the
        // remaining ones are merely skipped.
        if (failure) return;
        auto decoded = decode_row(row);
        if (!decoded) failure = std::move(decoded.error());
        else rows.push_back(std::move(*decoded));
    });
    // A database error takes precedence over a decoding failure recorded earlier in the same walk.
    if (!walked) return std::unexpected(db_error(walked.error()));
    if (failure) return std::unexpected(EvolveError::prompt_store(*failure));
    return rows;
}

} // namespace

std::expected<std::vector<EvolvedPrompt>, EvolveError>
PromptStore::top_for_skill(std::string_view skill, std::string_view scorer, std::int64_t limit) const {
    auto lock = m_db->lock();
    auto statement = db::Statement::prepare(lock.get(), top_sql);
    if (!statement) return std::unexpected(db_error(statement.error()));
    return top_rows(*statement, skill, scorer, limit);
}

std::expected<std::vector<std::vector<EvolvedPrompt>>, EvolveError>
PromptStore::top_for_skills(const std::vector<std::string>& skills, std::string_view scorer,
                            std::int64_t limit) const {
    auto lock = m_db->lock();
    // One statement for every skill: a session start asks this for its whole catalog, and
    // preparing the query once per skill was most of that work.
    auto statement = db::Statement::prepare(lock.get(), top_sql);
    if (!statement) return std::unexpected(db_error(statement.error()));
    std::vector<std::vector<EvolvedPrompt>> tops;
    // Most databases hold no evolved prompt at all: one look answers for every skill.
    auto any = db::Statement::prepare(lock.get(), "SELECT 1 FROM evolved_prompts LIMIT 1");
    if (!any) return std::unexpected(db_error(any.error()));
    auto first = any->step();
    if (!first) return std::unexpected(db_error(first.error()));
    if (!*first) {
        // One empty list per skill, so the result has the same length and order as on the full
        // path.
        tops.resize(skills.size());
        return tops;
    }
    tops.reserve(skills.size());
    for (const auto& skill : skills) {
        auto rows = top_rows(*statement, skill, scorer, limit);
        // Lists already gathered for earlier skills are discarded with the failure.
        if (!rows) return std::unexpected(std::move(rows.error()));
        tops.push_back(std::move(*rows));
    }
    return tops;
}

// Only the first row of each list is used, so a limit of 1 is enough, while a limit of 0 yields no
// seeds. A skill named twice in the input can appear twice in the output.
std::expected<std::vector<std::pair<std::string, std::uint64_t>>, EvolveError>
load_best_evolved_prompts(const PromptStore& store, const std::vector<std::string>& skills,
                          std::string_view scorer, std::int64_t limit) {
    auto tops = store.top_for_skills(skills, scorer, limit);
    if (!tops) return std::unexpected(std::move(tops.error()));
    std::vector<std::pair<std::string, std::uint64_t>> seeds;
    for (std::size_t i = 0; i < skills.size(); ++i) {
        // Indexing by the skill's position is valid because top_for_skills returns one list per
        // skill, in order, even when the table is empty.
        const auto& rows = (*tops)[i];
        if (rows.empty()) continue;
        // The rows come sorted by score, highest first, so the front one is the best, with the
        // newest first among equal scores.
        if (const std::uint64_t seed = seed_of(rows.front().score); seed > 0) seeds.emplace_back(skills[i], seed);
    }
    return seeds;
}

} // namespace qorva_evolve
