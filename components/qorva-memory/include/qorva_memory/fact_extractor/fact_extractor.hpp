#pragma once
// The fact extractor: five fixed patterns that turn free text into subject–predicate–object
// triples with a confidence (no model involved), and the ingest of those triples into the
// session's knowledge graph as two entity nodes and an edge named after the predicate.
//
//     auto facts = qorva_memory::extract_unique_facts(qorva_memory::fact_patterns(), text);
//     // "Alice is a pilot" → (Alice, is, pilot, 0.7)
//
// The patterns run on RE2 (linear time over conversation text); their `\w`, `\s` and `\S` are
// Unicode classes written out from ICU's properties, since RE2's own are ASCII-only.

#include <memory>
#include <qorva_base/env.hpp>
#include <qorva_memory/memory.hpp>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace qorva_memory {

/// One compiled-on-demand pattern (defined in the extractor's source).
class FactRegex;

struct FactPattern {
    /// Shared by every copy; compiled when a text that it could match first meets it.
    std::shared_ptr<const FactRegex> regex;
    float confidence = 0.0F;
};

struct ExtractedTriple {
    std::string subject;
    std::string predicate;
    std::string object;
    float confidence = 0.0F;

    friend bool operator==(const ExtractedTriple&, const ExtractedTriple&) = default;
};

/// The five patterns in order: identity (0.7), possession (0.55), code relations (0.7),
/// decisions (0.85), key and value lines (0.6), shared by the whole process. Each is compiled
/// once, the first time a text holds the words it cannot match without (" is ", ": ", …), so a
/// conversation that states no fact compiles none. A pattern that does not compile is a defect
/// and stops the program.
[[nodiscard]] std::vector<FactPattern> fact_patterns();

/// Every match of every pattern, pattern by pattern, groups trimmed of white space; matches
/// with an empty group are left out.
[[nodiscard]] std::vector<ExtractedTriple> extract_facts(const std::vector<FactPattern>& patterns,
                                                         std::string_view text);
/// The same without repeats (subject, predicate and object lower-cased; the first wins) and
/// without any triple that carries a secret: one whose text the redaction would mask
/// (`qorva_safety::contains_pii`), or a `Key: value` line with a secret-looking key
/// (`qorva_sandbox::is_secret_env_name`). Every road to stored facts passes here.
[[nodiscard]] std::vector<ExtractedTriple>
extract_unique_facts(const std::vector<FactPattern>& patterns, std::string_view text);

/// Writes each unique triple of `text` as nodes (kind "entity") and an edge (the predicate,
/// the confidence as weight) on `conn`, whose lock the caller holds; the edges written.
[[nodiscard]] MemoryResult<std::uint64_t>
ingest_facts_into_kg(sqlite3* conn, std::string_view text,
                     const qorva_base::Environment& env = qorva_base::process_environment());

} // namespace qorva_memory
