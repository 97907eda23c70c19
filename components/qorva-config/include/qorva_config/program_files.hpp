#pragma once
// The files of this installation that the program starts as programs or opens as modules, and
// the one place that says where each is taken from. Whatever starts or opens one of them asks
// here, and the file tools protect exactly what `program_file_places` lists
// (`qorva_tools::program_code_paths`), so that a new place to load code from cannot come without
// its protection.
//
//     auto helper = qorva_config::program_file_candidates(qorva_config::ProgramFile::BrowserHelper);
//     for (const auto& place : qorva_config::program_file_places()) protect(place.path);
//
// Where they lie: the program is the running executable (`/proc/self/exe`, which the kernel
// gives with every link resolved); its folder is `<bin>`, the folder above that `<prefix>`.
//   - the program itself (the cron daemon and self-update start or replace it): `<bin>/<its name>`;
//   - the browser helper: `<bin>/quorvel-browser-helper`;
//   - the PDF module and the diff highlighter: `<prefix>/lib/quorvel-core/`;
//   - the vector extension `vec0.so`: `<bin>`, then `<prefix>/lib/quorvel-core/`, then the data home.
// No path into a build tree is compiled in: a build tree's `bin` has its `lib/quorvel-core`
// beside it as an installed program has.
// Nothing here touches the disk except reading the `/proc/self/exe` link.

#include <qorva_base/env.hpp>

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace qorva_config {

enum class ProgramFile {
    Program,           ///< the running program
    BrowserHelper,     ///< "quorvel-browser-helper", started by the Browser tool
    PdfModule,         ///< "libqorva-pdf-poppler.so", opened by the PDF tool
    HighlighterModule, ///< "libqorva-source-highlight.so", opened by the first diff the UI shows
    VectorExtension,   ///< "vec0.so", opened before the first memory database
};

/// Every value of `ProgramFile`, in declaration order.
inline constexpr ProgramFile all_program_files[] = {ProgramFile::Program, ProgramFile::BrowserHelper,
                                                    ProgramFile::PdfModule, ProgramFile::HighlighterModule,
                                                    ProgramFile::VectorExtension};

/// What the program does with a file: start it as a process, or open it into itself.
enum class ProgramFileUse {
    Started, ///< the program and the browser helper
    Opened,  ///< the modules
};

[[nodiscard]] ProgramFileUse program_file_use(ProgramFile file);

/// The running program, as `/proc/self/exe` names it; nothing when the link cannot be read.
[[nodiscard]] std::optional<std::filesystem::path> running_program();

/// `<prefix>/lib/quorvel-core`, the folder of the program's modules; nothing without
/// `running_program`.
[[nodiscard]] std::optional<std::filesystem::path> program_module_dir();

/// Where the program takes `file` from, in the order it tries them (see the top of this file);
/// empty when the running program cannot be found, except for the vector extension's data-home
/// copy.
[[nodiscard]] std::vector<std::filesystem::path>
program_file_candidates(ProgramFile file, const qorva_base::Environment& env = qorva_base::process_environment());

/// Where a module the program names by path comes from when it is not there, as its "is not
/// there" error tells it.
inline constexpr std::string_view program_module_source = "copy it from build/<preset>/lib/quorvel-core/";

/// Where earlier builds looked for `file` and this one does not: `<bin>/<name>` and
/// `<prefix>/lib/<name>`, less the places of `program_file_candidates`. A copy found there is
/// one the user put for an earlier build, and is told where it goes now; it is never opened.
[[nodiscard]] std::vector<std::filesystem::path> earlier_program_file_places(ProgramFile file);

/// One place the file tools keep the model from changing.
struct ProgramFilePlace {
    enum class Extent {
        File,   ///< the file
        Folder, ///< the folder and everything below it
    };
    std::filesystem::path path;
    Extent extent = Extent::File;
    /// `Started` for the program and the helper, `Opened` for the modules and their folder.
    ProgramFileUse use = ProgramFileUse::Opened;

    friend bool operator==(const ProgramFilePlace&, const ProgramFilePlace&) = default;
};

/// Every candidate of every `ProgramFile`, and each file's name both in `<bin>` and in
/// `<prefix>/lib` (where earlier builds looked, and where a planted one would be looked for
/// first), and the module folder `<prefix>/lib/quorvel-core` as a whole; each once. The folders
/// `<bin>` and `<prefix>/lib` themselves are not among them.
[[nodiscard]] std::vector<ProgramFilePlace>
program_file_places(const qorva_base::Environment& env = qorva_base::process_environment());

} // namespace qorva_config
