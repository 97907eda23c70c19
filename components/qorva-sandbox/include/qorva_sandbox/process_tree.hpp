#pragma once
// A command whose every process can be ended with it: the user's own commands that the host runs
// outside the sandbox (the hook commands) start in a PID namespace of their own, the way a
// sandboxed command does, so that a process they leave behind, one that made a session of its
// own (`setsid`) included, ends when the run is killed. Nothing else of the command's world
// changes: the same files, devices, network, user, environment and working folder.
//
//     auto builder = qorva_sandbox::in_own_process_tree("/bin/sh", {"-c", line});
//     auto ran = qorva_runtime::run(builder.timeout(limit), cancel);   // ends the whole tree
//
// bubblewrap makes the namespace: its first process inside is the tree's root, and when it is
// killed with the run's process group the kernel ends everything left in the namespace. Whether
// bwrap can make one here is tried once per process, at the first use; where it cannot (not
// installed, namespaces refused) the command starts directly, in its own process group, and a
// debug line says so.

#include <qorva_runtime/process.hpp>
#include <string>
#include <vector>

namespace qorva_sandbox {

/// `program` with `args`, started so that killing it ends every process it starts (above).
[[nodiscard]] qorva_runtime::ProcessBuilder in_own_process_tree(std::string program,
                                                                std::vector<std::string> args);

/// Whether `in_own_process_tree` gets a namespace of its own here (the cached trial).
[[nodiscard]] bool own_process_trees_available();

} // namespace qorva_sandbox
