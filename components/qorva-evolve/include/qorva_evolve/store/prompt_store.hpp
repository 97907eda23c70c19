#pragma once
// The store of evolved prompt variants: one row of a memory database's `evolved_prompts` table
// per variant, with the score it earned under a named scorer.
//
//     qorva_evolve::PromptStore store(tier_db);                 // a migrated memory database
//     store.record_variant(prompt);                             // "prompt store: …" on failure
//     auto seeds = qorva_evolve::load_best_evolved_prompts(store, names, "auto_drafter", 1);
//     // {("auto-build-fix", 4), …}: the best score clamped to 0..1, times 5, rounded
//
// Every operation is one statement under the connection's lock; nothing retries. The table is
// the memory migrations' (schema version 2): before them every operation fails.

#include <qorva_memory/db/tier_db.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorva_evolve {

struct EvolvedPrompt {
    std::string id; ///< a version-4 UUID as text
    std::string skill_name;
    std::optional<std::string> parent_id;
    std::string prompt_body;
    double score = 0.0;
    std::string scorer;
    std::uint32_t generation = 0;
    std::int64_t created_at = 0; ///< Unix seconds
    std::optional<std::string> metadata;

    friend bool operator==(const EvolvedPrompt&, const EvolvedPrompt&) = default;
};

/// The store's one failure: the database's text, shown as "prompt store: {text}".
class EvolveError {
public:
    [[nodiscard]] static EvolveError prompt_store(std::string text) { return EvolveError(std::move(text)); }
    [[nodiscard]] std::string display() const { return "prompt store: " + m_text; }
    friend bool operator==(const EvolveError&, const EvolveError&) = default;

private:
    explicit EvolveError(std::string text) : m_text(std::move(text)) {}
    std::string m_text;
};

class PromptStore {
public:
    explicit PromptStore(qorva_memory::db::SharedTierDb db) : m_db(std::move(db)) {}

    /// Inserts one row; a repeated id or a missing table is the database's error.
    [[nodiscard]] std::expected<void, EvolveError> record_variant(const EvolvedPrompt& prompt) const;
    /// The skill's rows of `scorer`, best score first, then newest first; at most `limit`.
    [[nodiscard]] std::expected<std::vector<EvolvedPrompt>, EvolveError>
    top_for_skill(std::string_view skill, std::string_view scorer, std::int64_t limit) const;
    /// `top_for_skill` of each skill in order, through one statement under one hold of the
    /// connection's lock; the first failing query ends the call.
    [[nodiscard]] std::expected<std::vector<std::vector<EvolvedPrompt>>, EvolveError>
    top_for_skills(const std::vector<std::string>& skills, std::string_view scorer, std::int64_t limit) const;

private:
    qorva_memory::db::SharedTierDb m_db;
};

/// Per skill, in order, the seed of its best row of `scorer`: the score clamped to [0, 1], times
/// 5, rounded half away from zero (not a number gives 0). Skills without rows or with seed 0
/// are left out; the first failing query ends the call.
[[nodiscard]] std::expected<std::vector<std::pair<std::string, std::uint64_t>>, EvolveError>
load_best_evolved_prompts(const PromptStore& store, const std::vector<std::string>& skills,
                          std::string_view scorer, std::int64_t limit);

} // namespace qorva_evolve
