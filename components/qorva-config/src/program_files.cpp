/*
 * Works out where the program's own files belong, starting from the path of the running
 * executable. `running_program` supplies that path; the helpers derive from it the current
 * candidates and a second set of earlier places, and the public functions return one set, the
 * other, or both combined. The paths are computed without checking that anything exists there.
 * When the executable's path is unknown, only the vector extension still has a candidate, in the
 * config home.
 */
#include <qorva_config/program_files.hpp>

#include <qorva_config/paths.hpp>

#include <algorithm>
#include <system_error>

namespace qorva_config {

namespace {

/// The file name of each file but the program, whose name is that of the running executable.
std::string_view fixed_name(ProgramFile file) {
    switch (file) {
    case ProgramFile::Program: break;
    case ProgramFile::BrowserHelper: return "quorvel-browser-helper";
    case ProgramFile::PdfModule: return "libqorva-pdf-poppler.so";
    case ProgramFile::HighlighterModule: return "libqorva-source-highlight.so";
    case ProgramFile::VectorExtension: return "vec0.so";
    }
    // Reached for `Program`, which has no fixed name. Callers handle that case themselves, since
    // appending an empty name would yield a folder.
    return {};
}

/// `<prefix>/lib/quorvel-core` of `program`.
std::filesystem::path module_dir_of(const std::filesystem::path& program) {
    // Goes up from the file to its folder and then to the prefix: `/opt/q/bin/x` gives
    // `/opt/q/lib/quorvel-core`.
    return program.parent_path().parent_path() / "lib" / "quorvel-core";
}

/// `program_file_candidates` for the running program `program` (nothing when it is not known).
std::vector<std::filesystem::path> candidates_of(ProgramFile file, const std::optional<std::filesystem::path>& program,
                                                 const qorva_base::Environment& env) {
    std::vector<std::filesystem::path> out;
    switch (file) {
    case ProgramFile::Program:
        if (program) out.push_back(*program);
        break;
    case ProgramFile::BrowserHelper:
        if (program) out.push_back(program->parent_path() / fixed_name(file));
        break;
    case ProgramFile::PdfModule:
    case ProgramFile::HighlighterModule:
        if (program) out.push_back(module_dir_of(*program) / fixed_name(file));
        break;
    case ProgramFile::VectorExtension:
        if (program) {
            out.push_back(program->parent_path() / fixed_name(file));
            out.push_back(module_dir_of(*program) / fixed_name(file));
        }
        // Outside the check above because it depends on `env` and not on the program's path.
        out.push_back(config_home_dir(env) / fixed_name(file));
        break;
    }
    return out;
}

/// `<bin>/<name>` and `<prefix>/lib/<name>` of `file` for the running program `program`.
std::vector<std::filesystem::path> earlier_places_of(ProgramFile file, const std::filesystem::path& program) {
    const auto bin = program.parent_path();
    const std::filesystem::path name =
        file == ProgramFile::Program ? program.filename() : std::filesystem::path(fixed_name(file));
    // For `/opt/q/bin/x` as the program itself this gives `/opt/q/bin/x` and `/opt/q/lib/x`. The
    // first can still be a current candidate, so callers have to drop the overlap.
    return {bin / name, bin.parent_path() / "lib" / name};
}

} // namespace

ProgramFileUse program_file_use(ProgramFile file) {
    return file == ProgramFile::Program || file == ProgramFile::BrowserHelper ? ProgramFileUse::Started
                                                                               : ProgramFileUse::Opened;
}

std::optional<std::filesystem::path> running_program() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    // The path helpers take parents of this path, so a relative one would make their results
    // depend on the working directory.
    if (error || !path.is_absolute() || !path.has_parent_path()) return std::nullopt;
    return path;
}

std::optional<std::filesystem::path> program_module_dir() {
    const auto program = running_program();
    if (!program) return std::nullopt;
    return module_dir_of(*program);
}

std::vector<std::filesystem::path> program_file_candidates(ProgramFile file, const qorva_base::Environment& env) {
    return candidates_of(file, running_program(), env);
}

std::vector<ProgramFilePlace> program_file_places(const qorva_base::Environment& env) {
    using Extent = ProgramFilePlace::Extent;
    std::vector<ProgramFilePlace> out;
    // Keeps the first of equal places. Repeats are expected: the program's own path comes from
    // both the candidates and the earlier places.
    auto add = [&out](std::filesystem::path path, Extent extent, ProgramFileUse use) {
        ProgramFilePlace place{std::move(path), extent, use};
        if (std::find(out.begin(), out.end(), place) == out.end()) out.push_back(std::move(place));
    };
    // Read once and passed on, so that both loops and the module folder work from the same path.
    const auto program = running_program();
    for (const auto file : all_program_files)
        for (auto& path : candidates_of(file, program, env)) add(std::move(path), Extent::File, program_file_use(file));
    if (program) {
        for (const auto file : all_program_files)
            for (auto& path : earlier_places_of(file, *program)) add(std::move(path), Extent::File, program_file_use(file));
        add(module_dir_of(*program), Extent::Folder, ProgramFileUse::Opened);
    }
    return out;
}

std::vector<std::filesystem::path> earlier_program_file_places(ProgramFile file) {
    const auto program = running_program();
    if (!program) return {};
    auto places = earlier_places_of(file, *program);
    const auto now = candidates_of(file, program, qorva_base::process_environment());
    // What remains are places no longer in use for this file. For the vector extension the one
    // beside the program is still a candidate and goes, which leaves `<prefix>/lib/vec0.so`; for
    // the PDF module both stay.
    std::erase_if(places, [&](const auto& place) { return std::find(now.begin(), now.end(), place) != now.end(); });
    return places;
}

} // namespace qorva_config
