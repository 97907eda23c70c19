#pragma once
// Writing to the program's standard streams when the reader may have gone away.
//
//     qorva_base::ignore_broken_pipe_signal();                // once, before any thread starts
//     qorva_base::write_standard_stream(stdout, "answer\n");  // false once the reader is gone
//     if (qorva_base::standard_output_closed()) status = 1;   // at the end of the run
//
// A reader that closes its end of a pipe (`quorvel-core "…" | head -c1`) must end the output,
// not the run: with SIGPIPE ignored every write to it fails with EPIPE instead of killing the
// process, the turn goes on to its end and is saved, and the run notes that its output was cut
// so that it can end with a failure status. Once standard output is known to be closed, further
// writes to it are dropped without a system call.
//
// The mark is process-wide and may be set and read from any thread.

#include <cstdio>
#include <string_view>

namespace qorva_base {

/// Sets SIGPIPE to be ignored for the whole process. Child processes started through
/// qorva_runtime get the default action back.
void ignore_broken_pipe_signal();

/// Writes all of `text` to `stream` and flushes it. False when the write or the flush failed;
/// a failure on standard output with EPIPE marks standard output as closed.
bool write_standard_stream(std::FILE* stream, std::string_view text);

/// Notes the error `error` (an errno value) of a write to descriptor `fd`: EPIPE on standard
/// output marks it as closed. For writers that use the descriptor directly.
void note_write_error(int fd, int error);

/// True once a write to standard output failed because its reader went away.
[[nodiscard]] bool standard_output_closed();

} // namespace qorva_base
