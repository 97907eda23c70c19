/*
 * Runs the doctor checks against probes that answer from in-memory tables, so a test decides which
 * programs, libraries and variables exist, and compares the rows, the rendered report and the exit
 * status. Data goes one way: a Stubs turns its tables into DoctorProbes, run_doctor_checks turns
 * the probes into CheckResult rows, and the rows feed both render_doctor_report and
 * doctor_exit_status. The probes point back into their Stubs, so it has to stay alive and in place
 * while they are used. The sandbox tests also reach past the tables, to a real backend driving a
 * scripted bwrap and to this machine's own socket probe.
 */
#include <gtest/gtest.h>
#include <map>
#include <qorva_base/env.hpp>
#include <qorva_cli/doctor/doctor.hpp>
#include <qorva_sandbox/backends.hpp>
#include <qorva_testkit/temp.hpp>

#include <filesystem>

namespace qorva_cli::doctor {
namespace {

/// Probes answering from fixed tables.
struct Stubs {
    // Program name to path. The transparent std::less<> lets find() take the probe's string_view
    // without building a std::string first.
    std::map<std::string, std::string, std::less<>> programs;
    // Keyed by soname. An entry holding false answers just as a missing one does, because the
    // probe also tests the value.
    std::map<std::string, bool, std::less<>> libraries;
    qorva_base::MapEnvironment env;
    // The lambdas hold this and .env holds the address of env, so the probes read the tables at
    // call time: a later change to the tables is seen, and moving or destroying the Stubs leaves
    // the probes dangling. The probes left empty add no row to the report, which is why rows[1] is
    // the browser row here but becomes the row of whichever optional probe a test fills in.
    DoctorProbes probes() {
        return DoctorProbes{
            .find_executable = [this](std::string_view name) -> std::optional<std::string> {
                if (auto it = programs.find(name); it != programs.end()) return it->second;
                return std::nullopt;
            },
            .load_library = [this](const qorva_base::LibrarySpec& spec) -> std::optional<std::string> {
                // Answers with the soname itself, which is the text the passing library row shows,
                // as in "libXtst.so.6".
                if (auto it = libraries.find(spec.soname); it != libraries.end() && it->second) return spec.soname;
                return std::nullopt;
            },
            .env = &env,
            .vector_extension = {},
            .sandbox = {},
            .sandbox_sockets = {},
            .highlighter = {},
            .pdf_module = {},
        };
    }
};

TEST(Doctor, NothingFound) {
    Stubs stubs;
    const auto rows = run_doctor_checks(stubs.probes());
    // Compares the whole text, so row order, padding, hints and wording are all pinned. Names are
    // padded to 22 characters plus one space: "chromium browser" has 16, so 7 spaces follow. The
    // escapes \xE2\x80\x94 are the UTF-8 bytes of a dash; the space after them matters, since a
    // hex escape swallows any hex digits that follow it. The summary counts FAIL rows as missing:
    // 1 + 3 + 4 + 1 gives the nine rows. The SKIP row holds only where the test runs off macOS.
    EXPECT_EQ(render_doctor_report(rows),
              "quorvel-core doctor v0.10.0\n\n"
              "[PASS] binary version         v0.10.0 (matches expected)\n"
              "[FAIL] chromium browser       NOT FOUND\n"
              "       Install: apt install chromium-browser  (Debian/Ubuntu)\n"
              "       Install: pacman -S chromium             (Arch)\n"
              "       Install: nix-env -iA nixpkgs.chromium       (NixOS)\n"
              "[FAIL] libXtst                NOT FOUND\n"
              "       Install: apt install libxtst6              (Debian/Ubuntu)\n"
              "       Install: pacman -S libxtst                 (Arch)\n"
              "       Install: nix-env -iA nixpkgs.xorg.libXtst  (NixOS)\n"
              "[FAIL] tesseract              NOT FOUND\n"
              "       Install: apt install libtesseract5         (Debian/Ubuntu)\n"
              "       Install: pacman -S tesseract               (Arch)\n"
              "       Install: nix-env -iA nixpkgs.tesseract     (NixOS)\n"
              "[WARN] WAYLAND_DISPLAY        not set \xE2\x80\x94 Wayland compositor CUA backend unavailable\n"
              "       Hint: log in to a Wayland compositor session (Sway, GNOME or KDE)\n"
              "[WARN] X DISPLAY              not set \xE2\x80\x94 X11 CUA backend unavailable\n"
              "       Hint: log in to an X11 session, or start your compositor's X11 compatibility server (Xwayland)\n"
              "[SKIP] macOS Accessibility    (non-macOS platform)\n"
              "[WARN] BROWSERBASE_API_KEY    not set \xE2\x80\x94 Browserbase cloud backend unavailable\n"
              "       Hint: export BROWSERBASE_API_KEY=<key>  (only if you use the cloud backend)\n"
              "[WARN] ollama                 not configured \xE2\x80\x94 `ollama:*` model routing unavailable\n"
              "       Hint: brew install ollama          (macOS)\n"
              "       Hint: curl -fsSL https://ollama.com/install.sh | sh  (Linux)\n"
              "       Hint: or set OLLAMA_BASE_URL=<endpoint> to point at a remote daemon\n"
              "\nSummary: 1 passed, 3 missing, 4 warning, 1 skipped, 0 manual\n");
    // The three FAIL rows make this 1. A skipped row does not: the next test has one and expects
    // 0.
    EXPECT_EQ(doctor_exit_status(rows), 1);
}

TEST(Doctor, EverythingPresent) {
    Stubs stubs;
    // Only google-chrome is listed, so the browser check has to go on past the chromium name,
    // which it prefers, before it finds anything.
    stubs.programs = {{"google-chrome", "/opt/google/chrome"}, {"ollama", "/usr/bin/ollama"}};
    stubs.libraries = {{"libXtst.so.6", true}, {"libtesseract.so.5", true}};
    stubs.env.set("DISPLAY", ":0");
    stubs.env.set("WAYLAND_DISPLAY", "wayland-1");
    stubs.env.set("BROWSERBASE_API_KEY", "bb-12345");
    stubs.env.set("OLLAMA_BASE_URL", "");
    const auto rows = run_doctor_checks(stubs.probes());
    const auto report = render_doctor_report(rows);
    EXPECT_NE(report.find("[PASS] chromium browser       google-chrome -> /opt/google/chrome\n"), std::string::npos);
    EXPECT_NE(report.find("[PASS] libXtst                libXtst.so.6\n"), std::string::npos);
    EXPECT_NE(report.find("[PASS] X DISPLAY              DISPLAY=:0\n"), std::string::npos);
    EXPECT_NE(report.find("[PASS] WAYLAND_DISPLAY        WAYLAND_DISPLAY=wayland-1\n"), std::string::npos);
    // The row gives the length of the key and not the key: "bb-12345" has 8 characters.
    EXPECT_NE(report.find("[PASS] BROWSERBASE_API_KEY    set (8 chars)\n"), std::string::npos);
    // An empty OLLAMA_BASE_URL falls back to the program lookup.
    EXPECT_NE(report.find("[PASS] ollama                 binary at /usr/bin/ollama\n"), std::string::npos);
    // The same nine rows as with nothing found, now 8 passed and the macOS row skipped. The report
    // is printed on failure, as the summary alone would not tell which row changed.
    EXPECT_TRUE(report.ends_with("\nSummary: 8 passed, 0 missing, 0 warning, 1 skipped, 0 manual\n")) << report;
    EXPECT_EQ(doctor_exit_status(rows), 0);

    // The ollama program is still in the table, so this shows that a non-empty URL is preferred to
    // the binary.
    stubs.env.set("OLLAMA_BASE_URL", "http://gpu:11434");
    EXPECT_NE(render_doctor_report(run_doctor_checks(stubs.probes())).find("[PASS] ollama                 OLLAMA_BASE_URL=http://gpu:11434\n"),
              std::string::npos);
    // The first browser found wins.
    stubs.programs["chromium"] = "/usr/bin/chromium";
    // Row 0 is the binary version and no optional probe is set, so the browser is row 1.
    // google-chrome is still in the table and loses to chromium.
    EXPECT_EQ(run_doctor_checks(stubs.probes())[1],
              (CheckResult{"chromium browser", CheckStatus::Pass, "chromium -> /usr/bin/chromium", {}}));
}

// Fills in the vector extension probe, whose row comes directly after the binary version, ahead of
// the browser.
TEST(Doctor, TheVectorExtensionRowSaysWhereItLooked) {
    Stubs stubs;
    DoctorProbes probes = stubs.probes();
    probes.vector_extension = [] {
        // In order: whether it was found, where it came from, the paths tried and the loader's
        // error. The failing row uses the last two, the passing one only the second.
        return VectorExtension{false, "", {"/opt/q/bin/vec0.so", "/opt/q/lib/quorvel-core/vec0.so"}, "no such file"};
    };
    auto rows = run_doctor_checks(probes);
    // Stops the test when the row is absent, since indexing rows[1] would then read past the end.
    ASSERT_GE(rows.size(), 2u);
    // The detail stays empty and everything goes into the hints: the tried paths joined with ", "
    // in the first, the error in parentheses as the second.
    EXPECT_EQ(rows[1], (CheckResult{"vector extension", CheckStatus::Fail, {},
                                    {"copy vec0.so (scripts/setup fetches it into build/third_party/sqlite-vec/) to "
                                     "one of: /opt/q/bin/vec0.so, /opt/q/lib/quorvel-core/vec0.so",
                                     "(no such file)"}}));
    EXPECT_EQ(doctor_exit_status(rows), 1);

    probes.vector_extension = [] { return VectorExtension{true, "the copy built into the program", {}, {}}; };
    rows = run_doctor_checks(probes);
    EXPECT_EQ(rows[1], (CheckResult{"vector extension", CheckStatus::Pass, "the copy built into the program", {}}));
}

// Both modules are optional: missing, a warning that says where it was looked for and where a
// copy an earlier version read lies; the exit status stays.
TEST(Doctor, TheModuleRowsSayWhereTheyLookedAndWhatTheyFound) {
    Stubs stubs;
    DoctorProbes probes = stubs.probes();
    const std::string folder = "/opt/q/lib/quorvel-core/";
    // Captures folder by reference, which works because folder outlives both probes and every run
    // in this test.
    probes.highlighter = [&] {
        // No path means not found; then come the reason, the folder the module belongs in and the
        // copies seen in older places.
        return ModuleLook{std::nullopt, folder + "libqorva-source-highlight.so is not there: copy it from x/", folder,
                          {"/opt/q/lib/libqorva-source-highlight.so"}};
    };
    probes.pdf_module = [&] { return ModuleLook{folder + "libqorva-pdf-poppler.so", "", folder, {}}; };
    auto rows = run_doctor_checks(probes);
    ASSERT_GE(rows.size(), 3u);
    // The reason becomes the detail. Each hint has its own source: the first is built from the
    // older copy and the target folder, the last says what is lost without the module.
    EXPECT_EQ(rows[1], (CheckResult{"highlighter", CheckStatus::Warn,
                                    folder + "libqorva-source-highlight.so is not there: copy it from x/",
                                    {"found at /opt/q/lib/libqorva-source-highlight.so, where earlier versions "
                                     "looked: move it to /opt/q/lib/quorvel-core/",
                                     "without it, diffs are drawn without syntax colours"}}));
    EXPECT_EQ(rows[2], (CheckResult{"PDF module", CheckStatus::Pass, folder + "libqorva-pdf-poppler.so", {}}));
    // With no older copy to report, the move hint drops out and only the consequence is left.
    probes.pdf_module = [&] { return ModuleLook{std::nullopt, "gone", folder, {}}; };
    rows = run_doctor_checks(probes);
    EXPECT_EQ(rows[2], (CheckResult{"PDF module", CheckStatus::Warn, "gone",
                                    {"without it, pdf_extract cannot read PDF files"}}));
    // The baseline is the same Stubs with neither module probe set, so the comparison is between a
    // report with two warning rows more and one without them.
    EXPECT_EQ(doctor_exit_status(rows), doctor_exit_status(run_doctor_checks(stubs.probes())));
}

TEST(Doctor, TheSandboxRowNamesTheCauseAndItsRemedy) {
    // The real probe against a bwrap that is not there and one that refuses its namespaces.
    qorva_testkit::TempDir tools{"qorva-doctor-bwrap"};
    const auto refusing =
        tools.write("bwrap", "#!/bin/sh\necho 'bwrap: No permissions to creating new namespace' >&2\nexit 1\n");
    // The script needs its execute bit: a file that cannot be started would be a different failure
    // from one that starts and refuses.
    std::filesystem::permissions(refusing, std::filesystem::perms::owner_all);
    // Makes a sandbox probe for one program path. The inner lambda holds its own copy of the path,
    // so it stays valid after probe_of returns. The sense is turned round on the way: a successful
    // diagnose() becomes an empty optional, meaning nothing is wrong, and a failure hands on its
    // error.
    const auto probe_of = [](std::filesystem::path program) {
        return [program]() -> std::optional<qorva_sandbox::SandboxUnavailable> {
            auto ran = qorva_sandbox::BubblewrapBackend(program).diagnose();
            if (ran) return std::nullopt;
            return ran.error();
        };
    };
    Stubs stubs;
    DoctorProbes probes = stubs.probes();

    // Nothing creates this path, so the backend meets a missing program and the row offers install
    // commands as hints, with an empty detail.
    probes.sandbox = probe_of(tools.path() / "absent" / "bwrap");
    auto rows = run_doctor_checks(probes);
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows[1].name, "sandbox");
    EXPECT_EQ(rows[1].status, CheckStatus::Fail);
    EXPECT_EQ(rows[1].detail, "");
    ASSERT_FALSE(rows[1].hints.empty());
    EXPECT_EQ(rows[1].hints[0], "apt install bubblewrap             (Debian/Ubuntu)");
    EXPECT_EQ(doctor_exit_status(rows), 1);

    probes.sandbox = probe_of(refusing);
    rows = run_doctor_checks(probes);
    EXPECT_EQ(rows[1].status, CheckStatus::Fail);
    // The detail carries both the explanation and the program's own stderr line, so the underlying
    // message is not lost.
    EXPECT_NE(rows[1].detail.find("unprivileged user namespaces"), std::string::npos) << rows[1].detail;
    EXPECT_NE(rows[1].detail.find("bwrap: No permissions to creating new namespace"), std::string::npos);
    const auto report = render_doctor_report(rows);
    EXPECT_NE(report.find("[FAIL] sandbox                bubblewrap is installed but"), std::string::npos) << report;
    EXPECT_NE(report.find("       Fix: Allow unprivileged user namespaces"), std::string::npos) << report;
    // bwrap is present in this case, so advice to install it would send the user the wrong way;
    // only the namespace remedy may appear.
    EXPECT_EQ(report.find("Install: apt install bubblewrap"), std::string::npos) << report;
    EXPECT_EQ(doctor_exit_status(rows), 1);

    // An empty optional means the sandbox works, and the row passes.
    probes.sandbox = [] { return std::optional<qorva_sandbox::SandboxUnavailable>(); };
    rows = run_doctor_checks(probes);
    EXPECT_EQ(rows[1], (CheckResult{"sandbox", CheckStatus::Pass, "bubblewrap runs commands in user namespaces", {}}));
}

// The road of the sandbox's Unix-socket rule, and on the fallback what it costs and what lifts it.
TEST(Doctor, SandboxSocketsRowNamesTheRoad) {
    Stubs stubs;
    DoctorProbes probes = stubs.probes();
    // The rule in force, the Landlock ABI number and the reason for falling back, which is empty
    // when there was no fallback.
    probes.sandbox_sockets = [] { return qorva_sandbox::SocketRuleProbe{qorva_sandbox::SocketRule::OwnSockets, 11, {}}; };
    auto rows = run_doctor_checks(probes);
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows[1], (CheckResult{"sandbox sockets", CheckStatus::Pass,
                                    "Landlock (ABI 11): a command reaches only the Unix sockets it made", {}}));
    probes.sandbox_sockets = [] {
        return qorva_sandbox::SocketRuleProbe{qorva_sandbox::SocketRule::NoUnixSockets, 6,
                                              "Landlock ABI 6 cannot restrict Unix sockets (Invalid argument)"};
    };
    rows = run_doctor_checks(probes);
    EXPECT_EQ(rows[1].status, CheckStatus::Warn);
    // The reason is put in parentheses after the cost; the inner pair belongs to the reason's own
    // text.
    EXPECT_EQ(rows[1].detail,
              "seccomp: commands make no Unix socket (Landlock ABI 6 cannot restrict Unix sockets (Invalid argument))");
    ASSERT_EQ(rows[1].hints.size(), 2u);
    EXPECT_TRUE(rows[1].hints[0].starts_with("tmux, multiprocessing.Manager")) << rows[1].hints[0];
    // The probe this machine answers with names its own road.
    const auto here = system_probes().sandbox_sockets();
    EXPECT_EQ(here.rule == qorva_sandbox::SocketRule::OwnSockets, here.why.empty()) << here.why;
}

// Renders rows made by hand, because none of the probes above yields a Manual row or a name wider
// than its column.
TEST(Doctor, LongNamesAndManualRows) {
    const std::vector<CheckResult> rows = {
        {"a name longer than twenty-two", CheckStatus::Pass, "ok", {}},
        {"hand check", CheckStatus::Manual, "look at it", {}},
    };
    // The first name has 29 characters, over the 22 of the column, and is neither cut nor run into
    // the detail: one space still follows. The longer [MANUAL] tag takes its two extra characters
    // out of the padding, so the detail keeps its usual column.
    EXPECT_EQ(render_doctor_report(rows),
              "quorvel-core doctor v0.10.0\n\n[PASS] a name longer than twenty-two ok\n"
              "[MANUAL] hand check           look at it\n"
              "\nSummary: 1 passed, 0 missing, 0 warning, 0 skipped, 1 manual\n");
}

TEST(Doctor, WhichFindsProgramsOnThePath) {
    qorva_testkit::TempDir bin;
    bin.write("tool", "#!/bin/sh\n");
    std::filesystem::permissions(bin.path() / "tool", std::filesystem::perms::owner_all);
    // The search path comes from this environment and not from the process. The temporary folder
    // stands first, so its tool is found before any of the same name in the system folders.
    const qorva_base::MapEnvironment env{{"PATH", bin.path().string() + ":/usr/bin:/bin"}};
    EXPECT_EQ(find_executable("tool", env), (bin.path() / "tool").string());
    EXPECT_EQ(find_executable("no-such-program-here", env), std::nullopt);
}

} // namespace
} // namespace qorva_cli::doctor
