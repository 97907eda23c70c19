#pragma once
// Runs the real `quorvel-core` executable as a child process for the tests.

#include <qorva_runtime/cancel.hpp>
#include <qorva_runtime/process.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qorva_cli::testing {

inline const std::string& cli_exe() {
    static const std::string path = QORVA_CLI_EXE;
    return path;
}

struct CliRun {
    int code = -1;
    std::string out;
    std::string err;
};

struct CliOptions {
    std::vector<std::pair<std::string, std::string>> env = {};
    std::optional<std::filesystem::path> cwd = std::nullopt;
    std::optional<std::string> stdin_bytes = std::nullopt;
};

/// The builder of a child with the variables that change the command line's behaviour removed.
inline qorva_runtime::ProcessBuilder cli_builder(const std::vector<std::string>& args,
                                                 const CliOptions& options = {}) {
    qorva_runtime::ProcessBuilder builder(cli_exe());
    builder.args(args);
    for (const char* name : {"PROVIDER", "API_KEY", "BASE_URL", "MODEL", "NO_COLOR", "QUORVEL_LOG",
                             "ANTHROPIC_API_KEY", "OPENAI_API_KEY"})
        builder.env_remove(name);
    for (const auto& [name, value] : options.env) builder.env(name, value);
    if (options.cwd) builder.cwd(*options.cwd);
    if (options.stdin_bytes) builder.stdin_bytes(*options.stdin_bytes);
    builder.stdout_capture().stderr_capture().timeout(std::chrono::seconds(60));
    return builder;
}

/// Runs the program to its end.
inline CliRun run_cli(const std::vector<std::string>& args, const CliOptions& options = {}) {
    auto child = cli_builder(args, options).spawn();
    if (!child) {
        ADD_FAILURE() << child.error().display();
        return {};
    }
    auto output = child->wait(qorva_runtime::CancelToken::never());
    if (!output) {
        ADD_FAILURE() << output.error().display();
        return {};
    }
    return CliRun{output->status.code().value_or(-1), output->out.bytes, output->err.bytes};
}

} // namespace qorva_cli::testing
