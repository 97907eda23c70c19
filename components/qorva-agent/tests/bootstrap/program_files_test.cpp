// Every loader of the program takes what it starts or opens from the one list that the file
// tools protect: a loader that found its file elsewhere would load from an unprotected place.

#include <qorva_browser/supervisor/supervisor.hpp>
#include <qorva_config/program_files.hpp>
#include <qorva_memory/db/vec_extension.hpp>
#include <qorva_tools/documents/pdf_tool.hpp>
#include <qorva_tools/framework/path_guard.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

namespace program_files_test {

namespace fs = std::filesystem;
using qorva_config::ProgramFile;

fs::path first(ProgramFile file) {
    const auto candidates = qorva_config::program_file_candidates(file);
    return candidates.empty() ? fs::path() : candidates.front();
}

TEST(ProgramFiles, EveryLoaderTakesItsFileFromTheProtectedList) {
    EXPECT_EQ(qorva_browser::default_helper_program(), first(ProgramFile::BrowserHelper));
    EXPECT_EQ(qorva_tools::pdf::pdf_module_path(), first(ProgramFile::PdfModule));
    EXPECT_EQ(qorva_memory::db::sqlite_vec_search_path(),
              qorva_config::program_file_candidates(ProgramFile::VectorExtension));
    // And the list is what the file tools refuse.
    const qorva_tools::PathGuard guard;
    for (const auto& path : {qorva_browser::default_helper_program(), qorva_tools::pdf::pdf_module_path()}) {
        SCOPED_TRACE(path.string());
        const auto checked = guard.check_write(path.string(), {.asked = true, .owned_folders = {}});
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error().rule(), "program code");
    }
}

} // namespace program_files_test
