#include "output.hpp"

#include <cstdio>
#include <fmt/format.h>
#include <malloc.h>
#include <qorva_base/fs.hpp>
#include <qorva_base/log.hpp>
#include <qorva_base/stdio.hpp>
#include <qorva_base/write_backup.hpp>
#include <qorva_cli/cli.hpp>
#include <qorva_cli/entry.hpp>
#include <qorva_cli/run.hpp>
#include <qorva_cli/secret_arguments.hpp>
#include <qorva_cli/startup.hpp>
#include <qorva_config/paths.hpp>
#include <qorva_runtime/pool.hpp>
#include <qorva_skills/bundled/bundled.hpp>
#include <signal.h>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_cli {

namespace {

/// `quorvel-core --version` (or `-V`) alone: answered before the entry thread, the runtime and
/// the command tree exist, with the same text the parser gives.
bool answers_version_alone(int argc, char** argv) {
    if (argc != 2) return false;
    const std::string_view word = argv[1];
    if (word != "--version" && word != "-V") return false;
    write_out(fmt::format("{} {}\n", kProgramName, kVersion));
    return true;
}

} // namespace

int run(int argc, char** argv) {
    // A reader that closes the pipe ends the output, not the run (qorva_base/stdio.hpp).
    qorva_base::ignore_broken_pipe_signal();
    if (answers_version_alone(argc, argv)) return qorva_base::standard_output_closed() ? 1 : 0;
    // glibc gives every new thread its own heap up to eight per core; a long-running server whose
    // sessions come and go on fresh threads then keeps live blocks scattered over a hundred heaps
    // that are never handed back. A few shared heaps cost a short run nothing. Set before the
    // first thread, since the limit is read once.
    ::mallopt(M_ARENA_MAX, 4);
    // A thread's heap is made writable a page at a time as it grows, each step an mprotect that
    // takes the process's memory-map lock against every other thread's page faults and the
    // dynamic loader's work (a one-shot made ~250 of them). Heaps start with 4 MiB writable
    // instead: address space only, no memory until touched.
    ::mallopt(M_TOP_PAD, 4 << 20);
    // Every thread started from here on inherits the blocked SIGINT; the Ctrl-C watcher takes it
    // with sigwait, so the signal never interrupts the program's own threads.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    // What the program creates in its own folders is the user's alone, whatever the umask.
    qorva_base::set_private_roots_source([] { return qorva_config::private_state_dirs(); });
    // A file written in place keeps its old content here until the write is done; what a killed
    // run left half-written is named now, and to the model when it reads or edits the file.
    qorva_base::set_write_backup_dir_source(
        [] { return qorva_config::config_home_dir() / "write-backups"; });
    for (const auto& left : qorva_base::recover_in_place_writes())
        qorva_base::write_standard_error("quorvel-core: " + qorva_base::partly_written_text(left) +
                                         "\n");

    std::vector<std::string> args(argv, argv + argc);
    hide_secret_arguments(argc, argv);
    RunResult result = run_on_entry_thread([&args]() -> RunResult {
        // The built-in skills' files go with the run, however it ends here.
        struct RemoveBundledSkills {
            ~RemoveBundledSkills() { qorva_skills::remove_bundled_skills_temp_dir(); }
        } remove_bundled_skills;
        qorva_runtime::Runtime runtime;
        RunResult ran = async_main(args, runtime);
        // The run's work is over once its tasks have returned: the idle threads need not be
        // waited for, the process ends next (with `kOrdinaryExit` the runtime's destructor waits
        // for them, before the static destructors run).
        if constexpr (!kOrdinaryExit)
            (void)runtime.shutdown_before_exit(qorva_runtime::RuntimeOptions{}.shutdown_timeout);
        return ran;
    });
    // A tool still writing a file (a turn stopped as the run ends) finishes before the process
    // goes, so the file holds its old content or its new one.
    (void)qorva_base::wait_for_file_writes(std::chrono::seconds(30));
    const int status = report_run_result(result, stderr);
    // The run went on to its end and saved its work, but what it wrote did not all arrive.
    if (status == 0 && qorva_base::standard_output_closed()) return kOutputClosedStatus;
    return status;
}

} // namespace qorva_cli
