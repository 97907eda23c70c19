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
// ({"id", "label", "files": [{"path", "blob", "mode", "uid", "gid", "is_link"}], "created_at"})
// and, under `blobs/`, the copy of each file that existed (a link's target's). A file without a
// copy did not exist then: a restore removes it. Besides the turn-end checkpoints, the first
// write of a file in a turn copies it as it was into that turn's "turn start" checkpoint. The
// per-run root of the terminal UI is a fresh "quorvel-rewind-XXXXXX" directory in the temporary
// directory, removed when the UI ends, or `~/.cache/quorvel-core/rewind` when none can be made.

#include <qorva_cli/tui/app.hpp>
#include <qorva_cli/tui/commands/panels.hpp>

#include <qorva_base/error.hpp>
#include <qorva_config/records/exchange.hpp>
#include <qorva_tools/framework/context.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qorva_cli::tui {

struct RewindError {
    enum class Kind : std::uint8_t { NotFound, Other };
    Kind kind = Kind::Other;
    std::string message;
};

/// One file of a checkpoint: its record (path, copy) and what the file was when it was copied:
/// mode, owner, group, whether the path was a link. Records of earlier versions hold none of
/// these; their files keep whatever they have when put back.
struct CheckpointFile {
    qorva_config::FileEntry entry;
    std::optional<std::uint32_t> mode = std::nullopt;
    std::optional<std::uint32_t> uid = std::nullopt;
    std::optional<std::uint32_t> gid = std::nullopt;
    bool is_link = false;
};

class CheckpointStore {
public:
    CheckpointStore(std::filesystem::path root, std::filesystem::path project_dir)
        : m_root(std::move(root)), m_project(std::move(project_dir)) {}

    /// Writes a new checkpoint of `paths` (relative ones are taken from the project directory).
    [[nodiscard]] std::expected<CheckpointMeta, qorva_base::Error>
    create(std::string_view label, const std::vector<std::string>& paths) const;
    /// Adds copies of `paths` to the checkpoint `id` and gives it `label`.
    [[nodiscard]] std::expected<CheckpointMeta, qorva_base::Error>
    add(std::string_view id, std::string_view label, const std::vector<std::string>& paths) const;
    /// Every readable checkpoint, newest first; an absent root is an empty list.
    [[nodiscard]] std::expected<std::vector<CheckpointMeta>, RewindError> list() const;
    /// Puts every file of the checkpoint back as it was (`put_back`); a file that did not exist
    /// is removed. NotFound: "no checkpoint with id `<id>`" (also for an id that is not a plain
    /// file name).
    [[nodiscard]] std::expected<void, RewindError> restore(std::string_view id) const;

private:
    [[nodiscard]] std::filesystem::path source_of(const std::string& path) const;

    std::filesystem::path m_root;
    std::filesystem::path m_project;
};

/// Puts one file of a checkpoint back: `bytes` through the tools' writer
/// (`qorva_tools::replace_file_contents`, so through a link to its target, in one step), then
/// the recorded mode, owner and group; the failure's text otherwise.
[[nodiscard]] std::expected<void, std::string> put_back(const CheckpointFile& file,
                                                        std::string_view bytes);

/// The terminal UI's hook before each write of the file tools: the first write of a file in a
/// turn copies the file as it was into that turn's "turn start · N file(s)" checkpoint, so that
/// /rewind can undo a turn's changes, the first turn's too. Tool threads call it; `open_turn`
/// and `close_turn` come from the UI's thread as streams start and turns end.
class TurnStartCopies final : public qorva_tools::BeforeWriteHook {
public:
    /// Opens a turn, unless one is open: its checkpoint goes below `root`. Nothing is copied
    /// while no turn is open.
    void open_turn(std::filesystem::path root, std::filesystem::path project);
    /// Closes the turn (its end's checkpoint is written): the next write of any file is a first.
    void close_turn();
    void before_write(const std::filesystem::path& path) const override;

private:
    mutable std::mutex m_mutex;
    std::filesystem::path m_root;
    std::filesystem::path m_project;
    mutable std::optional<std::string> m_checkpoint; ///< this turn's, once made
    mutable std::vector<std::string> m_copied;       ///< the paths copied this turn
};

/// Removes the per-run checkpoint folder now (the UI is ending, whichever way).
void remove_checkpoint_folder(App& app);

/// The app's checkpoint root, made on first use (see the file comment).
[[nodiscard]] std::filesystem::path checkpoint_root(App& app);

/// Writes a checkpoint of `paths` before it returns, so that a change made after the turn's end
/// is shown cannot land in it; a failure is logged.
void write_turn_checkpoint(App& app, std::string label, std::vector<std::string> paths);

} // namespace qorva_cli::tui
