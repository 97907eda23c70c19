#pragma once
// The repository map as the indexer builds it and the renderer reads it: one `RepoFile` per
// source file, in path order.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <qorva_repomap/language.hpp>
#include <qorva_repomap/symbol.hpp>
#include <string>
#include <vector>

namespace qorva_repomap {

struct RepoFile {
    std::filesystem::path path; ///< relative to the root
    Language language = Language::Other;
    std::uint64_t lines = 0;
    std::uint64_t size = 0; ///< bytes
    std::vector<Symbol> symbols;
    std::vector<std::string> imports;
    /// The first meaningful line; set for files of language other only.
    std::optional<std::string> first;

    friend bool operator==(const RepoFile&, const RepoFile&) = default;
};

struct RepoIndex {
    std::filesystem::path root;
    std::vector<RepoFile> files;
    std::uint64_t indexed_at = 0; ///< Unix seconds

    friend bool operator==(const RepoIndex&, const RepoIndex&) = default;
};

} // namespace qorva_repomap
