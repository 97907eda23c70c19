#pragma once
// `--doctor`: which outside programs, libraries and settings the optional features find, one
// row per check with install hints; exit status 1 when a required one is missing.
//
//     auto rows = qorva_cli::doctor::run_doctor_checks(qorva_cli::doctor::system_probes());
//     std::cout << qorva_cli::doctor::render_doctor_report(rows);
//     return qorva_cli::doctor::doctor_exit_status(rows);
//
// No probe aborts the report: one that cannot run counts as "not found".

#include <functional>
#include <optional>
#include <qorva_base/dynlib.hpp>
#include <qorva_base/env.hpp>
#include <qorva_sandbox/sandbox.hpp>
#include <qorva_sandbox/socket_rule.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_cli::doctor {

enum class CheckStatus { Pass, Fail, Warn, Skip, Manual };

struct CheckResult {
    std::string name;
    CheckStatus status = CheckStatus::Pass;
    /// Pass and Manual: the detail; Warn: the message; Skip: the reason; Fail: what is wrong
    /// when something is there but does not work (empty: "NOT FOUND").
    std::string detail;
    /// Fail: the install hints (or, with a detail, the fixes); Warn: the hints.
    std::vector<std::string> hints;

    friend bool operator==(const CheckResult&, const CheckResult&) = default;
};

/// The outcome of loading the vector extension, as the doctor shows it.
struct VectorExtension {
    bool loaded = false;
    /// Loaded: the file it came from, or that the program carries its own copy.
    std::string source;
    /// Not loaded: the files looked for, in order, and what went wrong.
    std::vector<std::string> searched;
    std::string error;
};

/// What looking for one of the program's optional modules (the highlighter, the PDF module)
/// found, as the doctor shows it.
struct ModuleLook {
    /// The file that opened; nothing when none did.
    std::optional<std::string> loaded;
    /// Not loaded: why, in the loader's words ("… is not there: copy it from …").
    std::string why;
    /// Where this version opens it (its folder), for telling where a copy goes.
    std::string place;
    /// Copies at places earlier versions looked, which this one does not read.
    std::vector<std::string> earlier;
};

/// What the checks look at; each can be replaced in tests.
struct DoctorProbes {
    /// The path of a program on the search path, or nothing.
    std::function<std::optional<std::string>(std::string_view program)> find_executable;
    /// The soname that loaded, or nothing when the library cannot be opened.
    std::function<std::optional<std::string>(const qorva_base::LibrarySpec& library)> load_library;
    const qorva_base::Environment* env = nullptr;
    /// Whether the memory store's vector extension loads: where it came from, or the places
    /// looked at and why none served. No row when unset.
    std::function<VectorExtension()> vector_extension;
    /// Whether a command's sandbox can be made here, as a command would meet it: nothing when it
    /// can, else why not. No row when unset.
    std::function<std::optional<qorva_sandbox::SandboxUnavailable>()> sandbox;
    /// Which Unix sockets a sandboxed command reaches on this kernel. No row when unset.
    std::function<qorva_sandbox::SocketRuleProbe()> sandbox_sockets;
    /// The diff highlighter and the PDF module. No rows when unset.
    std::function<ModuleLook()> highlighter;
    std::function<ModuleLook()> pdf_module;
};

/// `which <program>` (from debianutils): its first output line when it exits 0.
[[nodiscard]] std::optional<std::string> find_executable(std::string_view program,
                                                         const qorva_base::Environment& env);

/// `which` through the environment's PATH, the shared library loader, the process environment.
[[nodiscard]] DoctorProbes system_probes();

/// The rows in their order: binary version, the vector extension (when probed), the sandbox and
/// its Unix-socket road (when probed), the highlighter and the PDF module (when probed; a warning when missing: both are
/// optional), browser, the computer-use libraries and displays,
/// macOS Accessibility, the cloud browser key, Ollama.
[[nodiscard]] std::vector<CheckResult> run_doctor_checks(const DoctorProbes& probes);

[[nodiscard]] std::string render_doctor_report(const std::vector<CheckResult>& rows);

/// 1 when a row failed, else 0.
[[nodiscard]] int doctor_exit_status(const std::vector<CheckResult>& rows);

} // namespace qorva_cli::doctor
