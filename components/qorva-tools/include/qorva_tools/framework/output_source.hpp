#pragma once
// Where a tool's result text comes from, for the cleaning of the result before the model sees it.
//
//     if (qorva_tools::output_source_of("Bash") == qorva_tools::OutputSource::ProcessTerminal) …
//
// A command's output is cleaned of colours and of the progress its carriage returns redraw.
// Everything else (file contents, file names, search hits, diffs, commit messages, a server's
// answers) reaches the model byte for byte, so that a name or a line it hands back matches
// what is on disk, and no text hides the text before it ("ABC\rZZ" would read "ZZ").

#include <cstdint>
#include <string_view>

namespace qorva_tools {

enum class OutputSource : std::uint8_t {
    Content,         ///< files, names, records and answers: never cleaned
    ProcessTerminal, ///< a command's output as its terminal showed it
};

/// `ProcessTerminal` for the tools that hand back a program's terminal output (Bash and the
/// cloud command-line tools `gcloud`, `aws_cli`, `kubectl`); `Content` for every other name.
[[nodiscard]] OutputSource output_source_of(std::string_view tool_name);

} // namespace qorva_tools
