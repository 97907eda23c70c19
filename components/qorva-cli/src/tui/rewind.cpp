#include <qorva_cli/tui/rewind.hpp>

#include <qorva_base/fs.hpp>
#include <qorva_base/time.hpp>
#include <qorva_json/writer.hpp>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <thread>

namespace qorva_cli::tui {

namespace fs = std::filesystem;

namespace {

std::expected<void, qorva_base::Error> make_private_dirs(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(qorva_base::Error(fmt::format("creating {}: {}", dir.string(), ec.message())));
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    return {};
}

/// Where a file's copy goes inside a checkpoint.
fs::path copy_path(const fs::path& project, const fs::path& file) {
    fs::path relative = file.is_absolute() ? file.lexically_relative(project) : file;
    if (relative.empty() || *relative.begin() == "..") relative = file.relative_path();
    fs::path clean;
    for (const auto& part : relative)
        if (part != "." && part != "..") clean /= part;
    return clean;
}

} // namespace

std::expected<fs::path, qorva_base::Error>
CheckpointStore::create(std::string_view label, const std::vector<std::string>& paths) const {
    if (auto made = make_private_dirs(m_root); !made) return std::unexpected(made.error());
    fs::path dir;
    for (unsigned n = 1;; ++n) {
        dir = m_root / std::to_string(n);
        if (::mkdir(dir.c_str(), 0700) == 0) break;
        if (errno != EEXIST)
            return std::unexpected(qorva_base::Error(fmt::format("creating {}: {}", dir.string(), std::strerror(errno))));
    }
    nlohmann::json files = nlohmann::json::array();
    for (const auto& p : paths) {
        const fs::path source = fs::path(p).is_absolute() ? fs::path(p) : m_project / p;
        std::error_code ec;
        const bool present = fs::is_regular_file(source, ec);
        if (present) {
            const fs::path target = dir / "files" / copy_path(m_project, source);
            if (auto made = make_private_dirs(target.parent_path()); !made) return std::unexpected(made.error());
            fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
            if (ec) return std::unexpected(qorva_base::Error(fmt::format("copying {}: {}", source.string(), ec.message())));
        }
        files.push_back({{"path", p}, {"present", present}});
    }
    const nlohmann::json manifest = {{"label", std::string(label)},
                                     {"created_at", qorva_base::format_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()))},
                                     {"files", files}};
    if (auto written = qorva_base::write_file_atomic(dir / "manifest.json", qorva_json::to_pretty(manifest) + "\n", {.mode = 0600});
        !written)
        return std::unexpected(qorva_base::Error(fmt::format("writing the manifest: {}", written.error().message())));
    return dir;
}

fs::path checkpoint_root(App& app) {
    if (!app.checkpoint_root.empty()) return app.checkpoint_root;
    std::error_code ec;
    std::string pattern = (fs::temp_directory_path(ec) / "quorvel-rewind-XXXXXX").string();
    if (!ec && ::mkdtemp(pattern.data()) != nullptr) {
        app.checkpoint_root = pattern;
        app.rewind_temp_dir = std::shared_ptr<const std::string>(new std::string(pattern), [](const std::string* p) {
            std::error_code ignored;
            fs::remove_all(*p, ignored);
            delete p;
        });
        return pattern;
    }
    const char* home = std::getenv("HOME");
    app.checkpoint_root = (fs::path(home != nullptr ? home : ".") / ".cache" / "quorvel-core" / "rewind").string();
    return app.checkpoint_root;
}

void write_turn_checkpoint(App& app, std::string label, std::vector<std::string> paths) {
    std::error_code ec;
    fs::path project = fs::current_path(ec);
    if (ec) project = ".";
    CheckpointStore store(checkpoint_root(app), project);
    // The directory outlives the copy even when the UI ends meanwhile.
    std::thread([store = std::move(store), label = std::move(label), paths = std::move(paths),
                 keep = app.rewind_temp_dir] { (void)store.create(label, paths); })
        .detach();
}

} // namespace qorva_cli::tui
