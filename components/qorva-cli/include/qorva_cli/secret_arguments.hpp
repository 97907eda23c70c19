#pragma once
// Every user of the machine may read a process's command line (`ps -o args`). Once the
// arguments are copied, the API key's value is overwritten in the process's own argument
// vector, as database clients do with a password flag, so it shows there for the moment of the
// start only.
//
//     std::vector<std::string> args(argv, argv + argc);
//     qorva_cli::hide_secret_arguments(argc, argv);   // "-k sk-ant-…" now reads "-k xxxxxxxxx"

namespace qorva_cli {

/// Overwrites, with 'x', the value of every API key flag in `argv`: "-k KEY", "-kKEY",
/// "--api-key KEY" and "--api-key=KEY" (the top level's and `acp serve`'s), up to a "--" that
/// ends the options. The words keep their lengths; nothing else changes.
void hide_secret_arguments(int argc, char** argv);

} // namespace qorva_cli
