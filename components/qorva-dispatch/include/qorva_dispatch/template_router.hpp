#pragma once
// The template router: picks the orchestration template of a model turn. An "@@template=<name>"
// directive naming one of its candidates wins; otherwise a Thompson draw over the five kinds.
//
//     qorva_dispatch::TemplateRouter router;
//     auto kind = router.choose("please @@template=CONSENSUS compare them");   // Consensus
//
// Nothing records template outcomes, so without a directive the pick is uniform. Not
// synchronised: the engine holds the router behind a mutex.

#include <qorva_dispatch/scorer.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_dispatch {

enum class TemplateKind : std::uint8_t { Direct = 0, Consensus = 1, SelfCritique = 2, Adaptive = 3, Hierarchical = 4 };

/// The kind a directive value names (trimmed of Unicode white space, ASCII lower-cased):
/// "direct", "consensus", "selfcritique" / "self_critique" / "self-critique", "adaptive",
/// "hierarchical"; otherwise the trimmed, lower-cased value as the error.
[[nodiscard]] std::expected<TemplateKind, std::string> parse_template_directive(std::string_view value);

/// The value after the first "@@template=" of the ASCII lower-cased request, up to white space,
/// '"', ')' or ','; nothing without a marker.
[[nodiscard]] std::optional<std::string> template_directive_value(std::string_view request);

class TemplateRouter {
public:
    /// Empty counts, a freshly seeded generator, all five kinds as candidates.
    TemplateRouter();
    explicit TemplateRouter(const std::array<std::uint8_t, 32>& seed);

    [[nodiscard]] std::expected<TemplateKind, NoCandidates> choose(std::string_view request);
    [[nodiscard]] Scorer<TemplateKind>& scorer() { return m_scorer; }

private:
    Scorer<TemplateKind> m_scorer;
    std::vector<TemplateKind> m_candidates;
};

} // namespace qorva_dispatch
