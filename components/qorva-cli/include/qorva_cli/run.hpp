#pragma once
// The program `quorvel-core` as one call, for main():
//
//     int main(int argc, char** argv) { return qorva_cli::run(argc, argv); }
//
// It blocks SIGINT for every thread (the Ctrl-C watcher takes it with sigwait), starts the
// `qorva-main` thread with its 32 MiB stack, runs the start-up sequence there and returns the
// exit status: the status the run chose, 1 after printing a run error, 2 for a usage error,
// kOutputClosedStatus when the run succeeded but its standard output was closed by its reader
// (SIGPIPE is ignored: the run goes on to its end and saves its work), and 130 when the run was
// interrupted with Ctrl-C (that path ends the process itself).

namespace qorva_cli {

/// The exit status of a run whose standard output went away before everything was written.
inline constexpr int kOutputClosedStatus = 1;

[[nodiscard]] int run(int argc, char** argv);

} // namespace qorva_cli
