#include <qorva_cli/builtin_plugins.hpp>
#include <qorva_cli/entry.hpp>
#include <qorva_cli/run.hpp>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    qorva_cli::register_builtin_plugins();
    const int status = qorva_cli::run(argc, argv);
    // The sanitizers' leak and race reports come from the ordinary exit.
    if constexpr (qorva_cli::kOrdinaryExit) return status;
    // What the run keeps is on the disk once `run` returns: the sessions and memory closed, the
    // crash marker and the log released, the runtime's tasks returned. What the destructors of
    // static objects and the libraries' exit handlers (OpenSSL frees its tables) would still do
    // is give back memory, which the kernel takes back at once; threads still ending end with
    // the process.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}
