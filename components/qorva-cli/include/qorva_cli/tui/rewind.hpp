#pragma once
// The rewind checkpoints: copies of the files a turn touched, taken at the turn's end, so that
// /rewind can list them and put the files back.
//
//     qorva_cli::tui::CheckpointStore store(root, project_dir);
//     auto made = store.create("turn end · 2 file(s)", {"src/a.cpp", "b.txt"});
//     auto all = store.list();                 // newest first
//     auto done = store.restore(made->id);     // each file back, through a temporary file
//
// A checkpoint is a directory `<root>/<id>` (0700, as is the root) holding `meta.json`
// ({"id", "label", "files": [{"path", "blob"}], "created_at"}) and, under `blobs/`, the copy of
// each file that existed. A file without a copy did not exist then: a restore removes it. The
// per-run root of the terminal UI is a fresh "quorvel-rewind-XXXXXX" directory in the temporary
// directory, removed when the UI ends, or `~/.cache/quorvel-core/rewind` when none can be made.

#include <qorva_cli/tui/app.hpp>
#include <qorva_cli/tui/commands/panels.hpp>

#include <qorva_base/error.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace qorva_cli::tui {

struct RewindError {
    enum class Kind : std::uint8_t { NotFound, Other };
    Kind kind = Kind::Other;
    std::string message;
};

class CheckpointStore {
public:
    CheckpointStore(std::filesystem::path root, std::filesystem::path project_dir)
        : m_root(std::move(root)), m_project(std::move(project_dir)) {}

    /// Writes a new checkpoint of `paths` (relative ones are taken from the project directory).
    [[nodiscard]] std::expected<CheckpointMeta, qorva_base::Error>
    create(std::string_view label, const std::vector<std::string>& paths) const;
    /// Every readable checkpoint, newest first; an absent root is an empty list.
    [[nodiscard]] std::expected<std::vector<CheckpointMeta>, RewindError> list() const;
    /// Puts every file of the checkpoint back. NotFound: "no checkpoint with id `<id>`" (also for
    /// an id that is not a plain file name).
    [[nodiscard]] std::expected<void, RewindError> restore(std::string_view id) const;

private:
    std::filesystem::path m_root;
    std::filesystem::path m_project;
};

/// The app's checkpoint root, made on first use (see the file comment).
[[nodiscard]] std::filesystem::path checkpoint_root(App& app);

/// Writes a checkpoint of `paths` before it returns, so that a change made after the turn's end
/// is shown cannot land in it; a failure is logged.
void write_turn_checkpoint(App& app, std::string label, std::vector<std::string> paths);

} // namespace qorva_cli::tui
