#pragma once
// The turn-end rewind checkpoint: copies of the files a turn touched, so that they can be put
// back later.
//
//     qorva_cli::tui::CheckpointStore store(root, project_dir);
//     auto made = store.create("turn end · 2 file(s)", {"src/a.cpp", "b.txt"});
//
// A checkpoint is a directory `<root>/<n>` (0700, as is the root) holding `manifest.json`
// ({"label", "created_at", "files": [{"path", "present"}]}) and, under `files/`, a copy of each
// file that exists, at its path relative to the project directory (absolute paths keep their
// components below the root). The per-run root of the terminal UI is a fresh
// "quorvel-rewind-XXXXXX" directory in the temporary directory, removed when the UI ends, or
// `~/.cache/quorvel-core/rewind` when none can be made.

#include <qorva_cli/tui/app.hpp>

#include <qorva_base/error.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace qorva_cli::tui {

class CheckpointStore {
public:
    CheckpointStore(std::filesystem::path root, std::filesystem::path project_dir)
        : m_root(std::move(root)), m_project(std::move(project_dir)) {}

    /// Writes a new checkpoint; returns its directory.
    [[nodiscard]] std::expected<std::filesystem::path, qorva_base::Error>
    create(std::string_view label, const std::vector<std::string>& paths) const;

private:
    std::filesystem::path m_root;
    std::filesystem::path m_project;
};

/// The app's checkpoint root, made on first use (see the file comment).
[[nodiscard]] std::filesystem::path checkpoint_root(App& app);

/// Writes a checkpoint of `paths` on a thread of its own; its outcome is dropped.
void write_turn_checkpoint(App& app, std::string label, std::vector<std::string> paths);

} // namespace qorva_cli::tui
