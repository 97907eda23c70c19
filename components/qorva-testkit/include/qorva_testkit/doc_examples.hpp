#pragma once
// The examples of a Markdown page, for tests that run them as a reader would copy them.
//
//     for (const auto& file : qorva_testkit::doc_files(page)) dir.write(file.path, file.text);
//     for (const auto& script : qorva_testkit::doc_blocks(page, "sh")) run(script);
//
// A fenced block whose info string is `LANG file=PATH` is the content of the file PATH (GitHub
// shows such a block as LANG and ignores the rest of the line); a block whose info string is the
// language alone is a plain example.

#include <filesystem>
#include <string>
#include <vector>

namespace qorva_testkit {

/// The text of `path`; empty when it cannot be read.
[[nodiscard]] std::string read_text_file(const std::filesystem::path& path);

struct DocFile {
    std::string path; ///< as written after `file=`
    std::string text; ///< the block's lines, each ended by a line feed
};

/// Every block of `markdown` that names a file, in page order.
[[nodiscard]] std::vector<DocFile> doc_files(const std::string& markdown);

/// The blocks whose info string is exactly `language`, in page order.
[[nodiscard]] std::vector<std::string> doc_blocks(const std::string& markdown, const std::string& language);

/// The part of `markdown` from the heading line `heading` (e.g. "### Plugins and signing them") to
/// the next heading of the same or a higher level; empty when the heading is missing.
[[nodiscard]] std::string doc_section(const std::string& markdown, const std::string& heading);

} // namespace qorva_testkit
