/*
 * Checks whether the programs, libraries, modules and settings the program relies on are present,
 * and renders the findings as a text report. system_probes supplies functions that look at the
 * real machine; run_doctor_checks calls them and turns each answer into a row with a status, a
 * detail and hints. Because the checks reach the system mainly through DoctorProbes, a caller can
 * pass its own functions and get predictable rows. The finished rows then go separately to
 * render_doctor_report for the text and to doctor_exit_status for the exit code, and neither of
 * these probes anything again.
 */
#include <qorva_cli/doctor/doctor.hpp>

#include <fmt/format.h>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_cli/cli.hpp>
#include <qorva_config/program_files.hpp>
#include <qorva_memory/db/vec_extension.hpp>
#include <qorva_runtime/cancel.hpp>
#include <qorva_runtime/process.hpp>
#include <qorva_sandbox/backends.hpp>
#include <qorva_sandbox/env.hpp>
#include <qorva_sandbox/socket_rule.hpp>

namespace qorva_cli::doctor {
namespace {

CheckResult pass(std::string name, std::string detail) {
    return {std::move(name), CheckStatus::Pass, std::move(detail), {}};
}
// Leaves the detail empty on purpose: render_doctor_report takes a failed row without detail as
// something absent, prints NOT FOUND and labels the hints Install. A failure that has a cause to
// show must fill the row itself, as check_sandbox does.
CheckResult fail(std::string name, std::vector<std::string> hints) {
    return {std::move(name), CheckStatus::Fail, {}, std::move(hints)};
}
CheckResult warn(std::string name, std::string message, std::vector<std::string> hints) {
    return {std::move(name), CheckStatus::Warn, std::move(message), std::move(hints)};
}
CheckResult skip(std::string name, std::string reason) {
    return {std::move(name), CheckStatus::Skip, std::move(reason), {}};
}

/// A set, non-empty, valid UTF-8 variable.
std::optional<std::string> setting(const qorva_base::Environment& env, std::string_view name) {
    return qorva_base::env_non_empty(env, name);
}

CheckResult check_binary_version(std::string_view version) {
    if (version.empty())
        return fail("binary version",
                    {"rebuild quorvel-core from source so that its version is stamped into the build"});
    return pass("binary version", fmt::format("v{} (matches expected)", version));
}

// Long-term memory cannot open its databases without the vector extension.
CheckResult check_vector_extension(const VectorExtension& vec) {
    if (vec.loaded) return pass("vector extension", vec.source);
    std::string places;
    // The separator is added only once something is in the list, so /a and /b become "/a, /b" with
    // no comma at either end.
    for (const auto& path : vec.searched) places += (places.empty() ? "" : ", ") + path;
    std::vector<std::string> hints{
        "copy vec0.so (scripts/setup fetches it into build/third_party/sqlite-vec/) to one of: " + places};
    // The loader's own message travels as an extra hint, since a row made by fail has no detail to
    // carry it.
    if (!vec.error.empty()) hints.push_back("(" + vec.error + ")");
    return fail("vector extension", std::move(hints));
}

// Every command the model runs needs the sandbox: a missing bwrap and refused user namespaces
// are told apart, each with its own remedy.
CheckResult check_sandbox(const std::optional<qorva_sandbox::SandboxUnavailable>& problem) {
    using Kind = qorva_sandbox::SandboxUnavailable::Kind;
    // No value means no problem: the optional holds the reason the sandbox is unavailable, so an
    // empty one is the good outcome.
    if (!problem) return pass("sandbox", "bubblewrap runs commands in user namespaces");
    if (problem->kind == Kind::ProgramMissing)
        return fail("sandbox", {"apt install bubblewrap             (Debian/Ubuntu)",
                                "pacman -S bubblewrap               (Arch)",
                                "nix-env -iA nixpkgs.bubblewrap     (NixOS)"});
    // Here bwrap is present but cannot do its work. Filling the detail with the cause makes the
    // report print that cause and label the remedy Fix, where the branch above gives NOT FOUND and
    // Install lines.
    return {"sandbox", CheckStatus::Fail, problem->cause(), {problem->remedy()}};
}

// Which road holds commands to their own Unix sockets, and on the fallback what it costs.
CheckResult check_sandbox_sockets(const qorva_sandbox::SocketRuleProbe& probe) {
    // Any rule other than OwnSockets is reported as the seccomp fallback. It is a warning and not
    // a failure, because commands still run, so it does not change the exit status.
    if (probe.rule == qorva_sandbox::SocketRule::OwnSockets)
        return pass("sandbox sockets", fmt::format("Landlock (ABI {}): a command reaches only the Unix sockets it made",
                                                   probe.landlock_abi));
    return warn("sandbox sockets", fmt::format("seccomp: commands make no Unix socket ({})", probe.why),
                {"tmux, multiprocessing.Manager, forkserver pools, asyncio unix servers, ssh-agent and "
                 "PostgreSQL inside a command fail",
                 "a kernel whose Landlock reports ABI 11 or later, with Landlock among its security "
                 "modules (lsm=…,landlock), lets commands use the sockets they make"});
}

CheckResult check_library(std::string name, const qorva_base::LibrarySpec& library,
                          std::vector<std::string> hints, const DoctorProbes& probes) {
    // The probe gives either a name or nothing, so the reason a library did not open is not
    // available here, and the row falls back to the install hints.
    if (auto loaded = probes.load_library(library)) return pass(std::move(name), *loaded);
    return fail(std::move(name), std::move(hints));
}

// The optional modules: a missing one is a warning naming where it was looked for, and a copy
// left where earlier versions looked.
CheckResult check_module(std::string name, const ModuleLook& look, std::string_view without_it) {
    if (look.loaded) return pass(std::move(name), *look.loaded);
    std::vector<std::string> hints;
    // Copies found in old places come first, since moving one is the quickest remedy. The last
    // hint is always the one that says what is lost without the module.
    for (const auto& copy : look.earlier)
        hints.push_back(fmt::format("found at {}, where earlier versions looked: move it to {}", copy, look.place));
    hints.emplace_back(without_it);
    return warn(std::move(name), look.why, std::move(hints));
}

/// Opens the module `file` where the program takes it from, as its users do.
ModuleLook look_for_module(qorva_config::ProgramFile file) {
    ModuleLook look;
    const auto candidates = qorva_config::program_file_candidates(file);
    // Without candidates there is no folder to name either, so place stays empty and the reason
    // alone explains the warning.
    if (candidates.empty()) {
        look.why = "the program's own folder cannot be found (/proc/self/exe)";
        return look;
    }
    // The first candidate's folder is the one recommended to the user. The slash marks it as a
    // folder in the hint "move it to ...".
    look.place = qorva_base::to_utf8_lossy(candidates.front().parent_path().native()) + "/";
    // Candidates are tried in order and the first that opens ends the search. Each failure
    // overwrites why, so when none opens the warning shows the error of the last candidate.
    for (const auto& path : candidates) {
        auto opened = qorva_base::LibraryLoader::shared().open(
            {path.string(), "", std::string(qorva_config::program_module_source)});
        if (opened) {
            look.loaded = (*opened)->spec().soname;
            return look;
        }
        look.why = opened.error().display();
    }
    // Reached only when no candidate opened, so a working module never brings up leftover copies.
    // A place that cannot be examined counts as having no file, because is_regular_file then
    // answers false.
    for (const auto& place : qorva_config::earlier_program_file_places(file)) {
        std::error_code error;
        if (std::filesystem::is_regular_file(place, error)) look.earlier.push_back(qorva_base::to_utf8_lossy(place.native()));
    }
    return look;
}

} // namespace

// Asks the `which` program instead of walking PATH itself, handing it the PATH of the given
// environment when that is set. A run that cannot start, a non-zero status and empty output all
// give nullopt, so a missing `which` looks the same as a missing program. Nothing cancels the run,
// as the token never fires.
std::optional<std::string> find_executable(std::string_view program, const qorva_base::Environment& env) {
    qorva_runtime::ProcessBuilder which("which");
    which.arg(std::string(program)).stdin_null().stderr_null().stdout_capture(4096);
    if (auto path = env.get("PATH")) which.env("PATH", *path);
    auto ran = qorva_runtime::run(which, qorva_runtime::CancelToken::never());
    if (!ran || !ran->success()) return std::nullopt;
    auto text = qorva_base::to_utf8_lossy(ran->out.bytes);
    // Keeps the first line only: "/usr/bin/chromium\n" becomes "/usr/bin/chromium". Without a
    // newline find gives npos, and substr then takes the whole text.
    const auto line = text.substr(0, text.find('\n'));
    if (line.empty()) return std::nullopt;
    return line;
}

// Building the probes checks nothing yet: each function does its work when run_doctor_checks calls
// it. Tests of single checks can therefore start from this set and replace one function.
DoctorProbes system_probes() {
    DoctorProbes probes;
    probes.env = &qorva_base::process_environment();
    probes.find_executable = [](std::string_view program) {
        return find_executable(program, qorva_base::process_environment());
    };
    probes.load_library = [](const qorva_base::LibrarySpec& library) -> std::optional<std::string> {
        auto opened = qorva_base::LibraryLoader::shared().open(library);
        if (!opened) return std::nullopt;
        return (*opened)->spec().soname;
    };
    // Calling this probe has an effect beyond looking: it goes through ensure_sqlite_vec, the
    // memory database's own loading step, so the row reflects what that step achieved. Paths are
    // converted lossily to keep the report valid UTF-8.
    probes.vector_extension = [] {
        const auto& loaded = qorva_memory::db::ensure_sqlite_vec();
        VectorExtension vec{loaded.loaded, loaded.source, {}, loaded.error};
        for (const auto& path : loaded.searched) vec.searched.push_back(qorva_base::to_utf8_lossy(path.string()));
        return vec;
    };
    probes.sandbox_sockets = [] {
        // The switch that turns Landlock off is read from the environment and passed to the probe,
        // so the row takes the user's setting into account.
        return qorva_sandbox::probe_socket_rule(
            qorva_sandbox::env_switch_on(qorva_base::get_env(qorva_sandbox::no_landlock_env)));
    };
    probes.highlighter = [] { return look_for_module(qorva_config::ProgramFile::HighlighterModule); };
    probes.pdf_module = [] { return look_for_module(qorva_config::ProgramFile::PdfModule); };
    probes.sandbox = []() -> std::optional<qorva_sandbox::SandboxUnavailable> {
        auto ran = qorva_sandbox::BubblewrapBackend().diagnose();
        // The sense is turned round here: a successful diagnosis becomes an empty optional, and
        // its error becomes the value check_sandbox explains.
        if (ran) return std::nullopt;
        return ran.error();
    };
    return probes;
}

// Rows appear in the order they are pushed, and the report keeps that order. The vector extension,
// sandbox, socket and module probes may be left unset, which drops their rows; find_executable and
// load_library are called without such a test, so a caller must provide both. A null env means the
// environment of this process.
std::vector<CheckResult> run_doctor_checks(const DoctorProbes& probes) {
    const auto& env = probes.env != nullptr ? *probes.env : qorva_base::process_environment();
    std::vector<CheckResult> rows;
    rows.push_back(check_binary_version(kVersion));
    if (probes.vector_extension) rows.push_back(check_vector_extension(probes.vector_extension()));
    if (probes.sandbox) rows.push_back(check_sandbox(probes.sandbox()));
    if (probes.sandbox_sockets) rows.push_back(check_sandbox_sockets(probes.sandbox_sockets()));
    if (probes.highlighter)
        rows.push_back(check_module("highlighter", probes.highlighter(), "without it, diffs are drawn without syntax colours"));
    if (probes.pdf_module)
        rows.push_back(check_module("PDF module", probes.pdf_module(), "without it, pdf_extract cannot read PDF files"));

    std::optional<CheckResult> browser;
    // The first name found wins and the later ones are not looked up, so a machine with both
    // chromium and google-chrome shows only "chromium -> " and its path. Finding none is a
    // failure, which makes the exit status 1.
    for (const auto* candidate : {"chromium-browser", "chromium", "google-chrome"}) {
        if (auto path = probes.find_executable(candidate)) {
            browser = pass("chromium browser", fmt::format("{} -> {}", candidate, *path));
            break;
        }
    }
    rows.push_back(browser ? *browser
                           : fail("chromium browser", {"apt install chromium-browser  (Debian/Ubuntu)",
                                                       "pacman -S chromium             (Arch)",
                                                       "nix-env -iA nixpkgs.chromium       (NixOS)"}));

    // Computer use on Linux here is X11 with XTest for input and tesseract for text recognition.
    rows.push_back(check_library("libXtst", {"libXtst.so.6", "libxtst6"},
                                 {"apt install libxtst6              (Debian/Ubuntu)",
                                  "pacman -S libxtst                 (Arch)",
                                  "nix-env -iA nixpkgs.xorg.libXtst  (NixOS)"},
                                 probes));
    rows.push_back(check_library("tesseract", {"libtesseract.so.5", "libtesseract5"},
                                 {"apt install libtesseract5         (Debian/Ubuntu)",
                                  "pacman -S tesseract               (Arch)",
                                  "nix-env -iA nixpkgs.tesseract     (NixOS)"},
                                 probes));
    // Only the variable is examined; no connection to the display is tried. An empty value counts
    // as unset. Both display rows can at worst warn, so a machine without a graphical session can
    // still end with status 0.
    if (auto display = setting(env, "WAYLAND_DISPLAY")) {
        rows.push_back(pass("WAYLAND_DISPLAY", "WAYLAND_DISPLAY=" + *display));
    } else {
        rows.push_back(warn("WAYLAND_DISPLAY", "not set \xE2\x80\x94 Wayland compositor CUA backend unavailable",
                            {"log in to a Wayland compositor session (Sway, GNOME or KDE)"}));
    }
    if (auto display = setting(env, "DISPLAY")) {
        rows.push_back(pass("X DISPLAY", "DISPLAY=" + *display));
    } else {
        rows.push_back(warn("X DISPLAY", "not set \xE2\x80\x94 X11 CUA backend unavailable",
                            {"log in to an X11 session, or start your compositor's X11 compatibility "
                             "server (Xwayland)"}));
    }
    rows.push_back(skip("macOS Accessibility", "non-macOS platform"));

    if (auto key = setting(env, "BROWSERBASE_API_KEY")) {
        // Only the length is printed, because reports tend to be pasted elsewhere and the key must
        // not go with them. Code points are counted, not bytes, so a key of 36 ASCII letters shows
        // as "set (36 chars)".
        rows.push_back(pass("BROWSERBASE_API_KEY", fmt::format("set ({} chars)", qorva_base::code_point_count(*key))));
    } else {
        rows.push_back(warn("BROWSERBASE_API_KEY", "not set \xE2\x80\x94 Browserbase cloud backend unavailable",
                            {"export BROWSERBASE_API_KEY=<key>  (only if you use the cloud backend)"}));
    }

    // A configured endpoint takes precedence and is reported without being contacted. The search
    // for a local binary runs only when no endpoint is set.
    if (auto base = setting(env, "OLLAMA_BASE_URL")) {
        rows.push_back(pass("ollama", "OLLAMA_BASE_URL=" + *base));
    } else if (auto path = probes.find_executable("ollama")) {
        rows.push_back(pass("ollama", "binary at " + *path));
    } else {
        rows.push_back(warn("ollama", "not configured \xE2\x80\x94 `ollama:*` model routing unavailable",
                            {"brew install ollama          (macOS)",
                             "curl -fsSL https://ollama.com/install.sh | sh  (Linux)",
                             "or set OLLAMA_BASE_URL=<endpoint> to point at a remote daemon"}));
    }
    return rows;
}

std::string render_doctor_report(const std::vector<CheckResult>& rows) {
    std::string out = fmt::format("quorvel-core doctor v{}\n\n", kVersion);
    std::size_t counts[5] = {};
    for (const auto& row : rows) {
        // The status itself is the index, so the enumerators must keep the values 0 to 4 in the
        // order pass, fail, warn, skip, manual, which is also the order the summary reads them in.
        // A sixth status would need a larger array as well as a new case.
        ++counts[static_cast<int>(row.status)];
        switch (row.status) {
        case CheckStatus::Pass: out += fmt::format("[PASS] {:<22} {}\n", row.name, row.detail); break;
        case CheckStatus::Fail:
            if (!row.detail.empty()) {
                // There but not working: what is wrong and how to fix it.
                out += fmt::format("[FAIL] {:<22} {}\n", row.name, row.detail);
                for (const auto& hint : row.hints) out += fmt::format("       Fix: {}\n", hint);
                break;
            }
            out += fmt::format("[FAIL] {:<22} NOT FOUND\n", row.name);
            for (const auto& hint : row.hints) out += fmt::format("       Install: {}\n", hint);
            break;
        case CheckStatus::Warn:
            out += fmt::format("[WARN] {:<22} {}\n", row.name, row.detail);
            for (const auto& hint : row.hints) out += fmt::format("       Hint: {}\n", hint);
            break;
        case CheckStatus::Skip: out += fmt::format("[SKIP] {:<22} ({})\n", row.name, row.detail); break;
        // The name is padded to 20 here and to 22 elsewhere because the tag is two characters
        // longer: 9 + 20 and 7 + 22 both put the detail after column 29.
        case CheckStatus::Manual: out += fmt::format("[MANUAL] {:<20} {}\n", row.name, row.detail); break;
        }
    }
    // Every failed row counts as missing here, including one that is present but not working.
    out += fmt::format("\nSummary: {} passed, {} missing, {} warning, {} skipped, {} manual\n", counts[0],
                       counts[1], counts[2], counts[3], counts[4]);
    return out;
}

// Only a failure gives 1. Warnings, skipped rows and an empty list give 0, so choosing between
// warn and fail in a check also decides what scripts see.
int doctor_exit_status(const std::vector<CheckResult>& rows) {
    for (const auto& row : rows)
        if (row.status == CheckStatus::Fail) return 1;
    return 0;
}

} // namespace qorva_cli::doctor
