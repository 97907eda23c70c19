#pragma once
// The plugin workspace behind `workspace-read` and `workspace-write`: one private directory per
// plugin, reached only through paths that are certain to stay inside it.
//
//     WorkspaceAdapter ws("notes", root, /*allow_read=*/true, /*allow_write=*/true);
//     ws.workspace_write("notes/today.txt", bytes);          // creates notes/
//     auto data = ws.workspace_read("notes/today.txt");
//
// Refusals and failures are error texts for the guest ("workspace: path traversal rejected",
// "workspace read failed: …"); nothing is logged. The last component is opened without
// following a link, so a link planted after resolution is refused too.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qorva_plugin_wasm::host_adapters {

/// Largest file `workspace-read` hands to a guest: the copy budget of one host call (16 MiB).
inline constexpr std::uint64_t workspace_read_limit = 16u * 1024 * 1024;

class WorkspaceHost {
public:
    virtual ~WorkspaceHost() = default;
    [[nodiscard]] virtual std::expected<std::string, std::string> workspace_read(std::string_view path) const = 0;
    [[nodiscard]] virtual std::expected<void, std::string> workspace_write(std::string_view path,
                                                                           std::string_view contents) const = 0;
};

/// The absolute path inside `root` that `path` names, or the refusal text.
[[nodiscard]] std::expected<std::filesystem::path, std::string>
resolve_workspace_path(const std::filesystem::path& root, std::string_view path);

class WorkspaceAdapter final : public WorkspaceHost {
public:
    WorkspaceAdapter(std::string plugin, std::filesystem::path root, bool allow_read, bool allow_write)
        : m_plugin(std::move(plugin)), m_root(std::move(root)), m_allow_read(allow_read), m_allow_write(allow_write) {}
    [[nodiscard]] std::expected<std::string, std::string> workspace_read(std::string_view path) const override;
    [[nodiscard]] std::expected<void, std::string> workspace_write(std::string_view path,
                                                                   std::string_view contents) const override;

private:
    std::string m_plugin;
    std::filesystem::path m_root;
    bool m_allow_read;
    bool m_allow_write;
};

/// Both operations answer "permission denied: workspace" and touch nothing.
class DeniedWorkspace final : public WorkspaceHost {
public:
    [[nodiscard]] std::expected<std::string, std::string> workspace_read(std::string_view) const override {
        return std::unexpected(std::string("permission denied: workspace"));
    }
    [[nodiscard]] std::expected<void, std::string> workspace_write(std::string_view, std::string_view) const override {
        return std::unexpected(std::string("permission denied: workspace"));
    }
};

} // namespace qorva_plugin_wasm::host_adapters
