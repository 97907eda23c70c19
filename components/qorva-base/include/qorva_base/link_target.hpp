#pragma once
// Where a write through a path lands once every link on the way is followed.
//
//     // /w/src/link.py is a link to ../generated/e.py
//     auto target = qorva_base::file_behind_links("/w/src/link.py");
//     // *target == "/w/generated/e.py"
//
// The answer is the one the file writer (`write_file_atomic`, `FileReplacement`) acts on: a link
// at the end is followed to its last target, which need not exist (a dangling link names the
// file to create), and the folders on the way are their real folders. The part of the path that
// does not exist yet is kept as written, below its nearest existing folder resolved.

#include <expected>
#include <filesystem>
#include <system_error>

namespace qorva_base {

/// The file a write to the absolute `path` changes or creates, with every link resolved; the
/// operating system's error when a link cannot be read or a chain passes 40 links (ELOOP).
[[nodiscard]] std::expected<std::filesystem::path, std::error_code>
file_behind_links(const std::filesystem::path& path);

} // namespace qorva_base
