#pragma once
// The companion framework's written material, compiled into the program from the Markdown
// files under components/quorvel-movu/assets: three agent documents, 22 skill documents and two
// rule documents, each table in catalog order.
//
//     for (const auto& entry : quorvel_movu::documents::embedded_agents())
//         use(entry.key, entry.text);     // "architect", "---\nname: architect\n…"

#include <span>
#include <string_view>

namespace quorvel_movu::documents {

struct EmbeddedDocument {
    /// The document's name; its front matter repeats it as `name`.
    std::string_view key;
    std::string_view text;
};

struct EmbeddedRule {
    std::string_view name;
    std::string_view content;
    /// Enters the system prompt only inside a project (a directory with a ".git" entry).
    bool project_only = false;
};

/// architect, builder, scout.
[[nodiscard]] std::span<const EmbeddedDocument> embedded_agents();
/// movu-agents-md … movu-workflow.
[[nodiscard]] std::span<const EmbeddedDocument> embedded_skills();
/// "MOVU-CLAUDE.md" (project only), then "universal/movu-rules.md".
[[nodiscard]] std::span<const EmbeddedRule> embedded_rules();

} // namespace quorvel_movu::documents
