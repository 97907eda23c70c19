/*
 * Checks that the language follows from the extension of the last path component alone, whatever
 * its letter case, and that unknown extensions give other.
 */
#include <gtest/gtest.h>
#include <qorva_repomap/language.hpp>

namespace {

using qorva_repomap::Language;

TEST(DetectLanguage, ByTheLastComponentsExtension) {
    struct Case {
        std::string path;
        Language language;
    };
    // Only the part after the last dot counts, so a.tar.rs is Rust. A name that merely starts with
    // a dot, such as .rs, has no extension, and a dot in a directory name does not matter.
    const std::vector<Case> cases = {
        {"src/lib.rs", Language::Rust},
        {"Main.TS", Language::Typescript},
        {"a/b.tsx", Language::Typescript},
        {"x.js", Language::Javascript},
        {"x.JSX", Language::Javascript},
        {"x.mjs", Language::Javascript},
        {"x.cjs", Language::Javascript},
        {"lib.mts", Language::Other},
        {".rs", Language::Other},
        {"name.", Language::Other},
        {"..", Language::Other},
        {"README", Language::Other},
        {"dir.rs/file", Language::Other},
        {"a.tar.rs", Language::Rust},
        {std::string("bad.\xff\x72s"), Language::Other},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qorva_repomap::detect_language(c.path), c.language) << c.path;
    EXPECT_EQ(qorva_repomap::label(Language::Typescript), "typescript");
    EXPECT_EQ(qorva_repomap::label(Language::Other), "other");
}

} // namespace
