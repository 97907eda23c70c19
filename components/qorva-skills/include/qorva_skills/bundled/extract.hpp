#pragma once
// Writing the supporting files of built-in skills to disk, so that their bodies can name them
// by path ("Base directory for this skill: …").
//
//     auto records = qorva_skills::extract_bundled_skills();   // the built-in skills, in order
//
// Each skill with files gets a fresh private directory under the extraction root (0700, files
// 0600, never through a link), which then takes the place of the skill's directory; so every
// catalog load of the process gives the skill its base directory again. A skill whose files
// cannot be written is reported ("[quorvel-core] failed to extract bundled skill …") and keeps
// no base directory; the others go on.

#include <qorva_base/env.hpp>
#include <qorva_skills/bundled/bundled.hpp>

#include <vector>

namespace qorva_skills {

[[nodiscard]] std::vector<SkillRecord>
extract_bundled_skills(const qorva_base::Environment& env = qorva_base::process_environment());

} // namespace qorva_skills
