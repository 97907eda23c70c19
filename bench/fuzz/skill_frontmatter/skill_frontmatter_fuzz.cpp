// The front matter of a skill file (a SKILL.md from any directory, a plugin or an MCP server):
// any bytes give a record or an error, in both passes, and the record builds.

#include "support/fuzz.hpp"

#include <qorva_skills/frontmatter/skill_file.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view yaml = qorva_fuzz::text_of(data, size);
    auto read = qorva_skills::read_frontmatter(yaml);
    if (!read) read = qorva_skills::read_frontmatter(qorva_skills::rewrite_frontmatter_for_retry(yaml));
    if (!read) return 0;
    (void)qorva_skills::build_skill_from_frontmatter(*read, "body", "fuzz",
                                                     qorva_skills::SkillSource::Project,
                                                     qorva_skills::LoadedFrom::Skills, "/skills/fuzz");
    if (read->artifacts) (void)qorva_skills::read_artifact_specs(*read->artifacts);
    return 0;
}
