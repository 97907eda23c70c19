/*
 * Builds wasm test guests by running external tools and caches the results by variant. A core
 * module comes from wat2wasm or clang; a component takes that core module, writes it out next to a
 * WIT file, and has a node script join the two. Outputs live in one temporary directory, and the
 * caches map a variant's key to a path there, so a hit only rereads a file. Failures travel back
 * as text for the caller to report.
 */
#include "guest_components.hpp"

#include <qorva_base/env.hpp>
#include <qorva_testkit/process.hpp>
#include <qorva_testkit/temp.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <unistd.h>

namespace qorva_plugin_wasm::testing {

namespace fs = std::filesystem;

namespace {

// Binary mode keeps wasm bytes unchanged. A file that cannot be opened reads as an empty string.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

/// The guests built for this test program, removed when it exits.
const fs::path& work_dir() {
    static const qorva_testkit::TempDir dir("qorva-wasm-guests");
    return dir.path();
}

// Separators keep different variants apart: defines "A" and "B" give a different key from the
// single define "AB", and a define never looks like a flag. A new field in GuestVariant has to be
// added here, or variants differing only in it would share one build.
std::string key_of(const GuestVariant& v) {
    std::string key = v.wat + "\x1f" + v.wit;
    for (const auto& d : v.defines) key += "\x1e" + d;
    for (const auto& f : v.flags) key += "\x1c" + f;
    return key;
}

// Needs a non-empty argv. A program that could not be run and one that exits with a nonzero code
// both become errors; the latter carries the output of both streams.
std::expected<void, std::string> run(const std::vector<std::string>& argv) {
    auto result = qorva_testkit::run_capture(argv);
    if (!result) return std::unexpected(result.error());
    if (result->exit_code != 0) return std::unexpected(argv[0] + " failed: " + result->stderr_text + result->stdout_text);
    return {};
}

std::vector<std::uint8_t> bytes_of(const fs::path& path) {
    std::string text = read_text(path);
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

} // namespace

std::string world_wit() { return read_text(fs::path(QORVA_WASM_FIXTURES_DIR) / "tool-plugin.wit"); }

// A non-empty environment variable wins and is not checked against the disk. The build folder is
// used only if the jco-transpile package is in it.
std::string jco_modules() {
    if (auto env = qorva_base::get_env("QORVA_JCO_MODULES"); env && !env->empty()) return *env;
    fs::path dir = fs::path(QORVA_SOURCE_DIR) / "build" / "third_party" / "jco" / "node_modules";
    if (fs::exists(dir / "@bytecodealliance" / "jco-transpile")) return dir.string();
    return {};
}

std::expected<std::vector<std::uint8_t>, std::string> guest_core_module(const GuestVariant& variant) {
    static std::mutex mutex;
    static std::map<std::string, fs::path> built;
    // Held during the whole build, so two threads asking for the same variant cannot build it
    // twice or pick the same file number.
    std::lock_guard lock(mutex);
    const std::string key = key_of(variant) + std::string("\x1d") + "core";
    if (auto it = built.find(key); it != built.end()) return bytes_of(it->second);
    // The map grows only on success, so its size is a free number. A failed build leaves its
    // number to the next one, which overwrites the leftovers.
    const fs::path out = work_dir() / ("core-" + std::to_string(built.size()) + ".wasm");
    if (!variant.wat.empty()) {
        const fs::path wat = work_dir() / ("core-" + std::to_string(built.size()) + ".wat");
        write_text(wat, variant.wat);
        // Enabling all proposals lets wat2wasm accept modules such as one with a 64-bit memory,
        // leaving it to the engine to refuse them. Defines and flags have no effect on this
        // branch.
        if (auto r = run({"wat2wasm", "--enable-all", wat.string(), "-o", out.string()}); !r) return std::unexpected(r.error());
    } else {
        // The guest has no standard library and no start function, so the linker is told not to
        // expect an entry point.
        std::vector<std::string> argv = {"clang-14", "--target=wasm32", "-nostdlib", "-O2", "-fuse-ld=lld",
                                         "-Wl,--no-entry", "-Wl,--export-dynamic", "-o", out.string()};
        for (const auto& d : variant.defines) argv.push_back("-D" + d);
        argv.insert(argv.end(), variant.flags.begin(), variant.flags.end());
        argv.push_back((fs::path(QORVA_WASM_FIXTURES_DIR) / "guest.c").string());
        if (auto r = run(argv); !r) return std::unexpected(r.error());
    }
    built[key] = out;
    return bytes_of(out);
}

std::expected<std::vector<std::uint8_t>, std::string> guest_component(const GuestVariant& variant) {
    const std::string modules = jco_modules();
    if (modules.empty()) return std::unexpected("jco is not installed (scripts/setup installs it)");
    // Called before this function takes its own lock, so the two mutexes are never held together.
    auto core = guest_core_module(variant);
    if (!core) return std::unexpected(core.error());
    static std::mutex mutex;
    static std::map<std::string, fs::path> built;
    std::lock_guard lock(mutex);
    const std::string key = key_of(variant);
    if (auto it = built.find(key); it != built.end()) return bytes_of(it->second);
    const std::string id = std::to_string(built.size());
    const fs::path core_path = work_dir() / ("in-" + id + ".wasm");
    write_text(core_path, std::string(core->begin(), core->end()));
    const fs::path wit = work_dir() / ("world-" + id + ".wit");
    // An empty WIT field selects the fixture's world.
    write_text(wit, variant.wit.empty() ? world_wit() : variant.wit);
    const fs::path out = work_dir() / ("component-" + id + ".wasm");
    if (auto r = run({"node", (fs::path(QORVA_WASM_FIXTURES_DIR) / "make_component.mjs").string(), modules,
                      core_path.string(), wit.string(), out.string()});
        !r) {
        return std::unexpected(r.error());
    }
    // Recorded only after the script succeeded, so a failed variant is tried again on the next
    // request.
    built[key] = out;
    return bytes_of(out);
}

} // namespace qorva_plugin_wasm::testing
