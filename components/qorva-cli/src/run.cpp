#include <qorva_cli/run.hpp>

#include <qorva_cli/entry.hpp>
#include <qorva_cli/startup.hpp>

#include <qorva_runtime/pool.hpp>
#include <qorva_skills/bundled/bundled.hpp>

#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

namespace qorva_cli {

int run(int argc, char** argv) {
    // Every thread started from here on inherits the blocked SIGINT; the Ctrl-C watcher takes it
    // with sigwait, so the signal never interrupts the program's own threads.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    std::vector<std::string> args(argv, argv + argc);
    RunResult result = run_on_entry_thread([&args]() -> RunResult {
        // The built-in skills' files go with the run, however it ends here.
        struct RemoveBundledSkills {
            ~RemoveBundledSkills() { qorva_skills::remove_bundled_skills_temp_dir(); }
        } remove_bundled_skills;
        qorva_runtime::Runtime runtime;
        return async_main(args, runtime);
    });
    return report_run_result(result, stderr);
}

} // namespace qorva_cli
