#pragma once
// What the memory store has to tell the user about itself (a database it cannot open, memory
// that is off for the run): one line on standard error, "quorvel-core: " and the text, and the
// same text as a warning in the log. Each distinct text is told once per process, however many
// sessions or opens run into it.
//
//     qorva_memory::tell_user_once("memory: the project memory database cannot be opened (…)");

#include <string>
#include <string_view>
#include <vector>

namespace qorva_memory {

inline constexpr std::string_view notice_log_target = "qorva_memory::notice";

/// Writes the line unless the same text was told before in this process. Thread-safe.
void tell_user_once(std::string_view text);

/// Every text told so far, in order. For tests.
[[nodiscard]] std::vector<std::string> told_texts();

} // namespace qorva_memory
