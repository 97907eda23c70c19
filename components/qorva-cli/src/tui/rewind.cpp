#include <qorva_cli/tui/rewind.hpp>

#include <qorva_base/fs.hpp>
#include <qorva_base/log.hpp>
#include <qorva_config/records/exchange.hpp>
#include <qorva_json/source.hpp>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sys/stat.h>

namespace qorva_cli::tui {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMetaCap = 4 * 1024 * 1024;
constexpr std::size_t kBlobCap = 256 * 1024 * 1024;

std::expected<void, qorva_base::Error> make_private_dirs(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(qorva_base::Error(fmt::format("creating {}: {}", dir.string(), ec.message())));
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    return {};
}

std::optional<std::string> read_capped(const fs::path& path, std::size_t cap) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text;
    text.resize(cap + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > cap) return std::nullopt;
    return text;
}

struct Meta {
    CheckpointMeta meta;
    std::vector<qorva_config::FileEntry> files;
};

std::optional<Meta> read_meta(const fs::path& dir) {
    const auto text = read_capped(dir / "meta.json", kMetaCap);
    if (!text) return std::nullopt;
    const auto doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    const auto id = doc.find("id");
    const auto label = doc.find("label");
    const auto created = doc.find("created_at");
    const auto files = doc.find("files");
    if (id == doc.end() || !id->is_string() || label == doc.end() || !label->is_string() || created == doc.end() ||
        !created->is_number_unsigned() || files == doc.end())
        return std::nullopt;
    const std::string files_text = files->dump();
    qorva_json::TextSource source(files_text);
    auto entries = qorva_config::read_checkpoint_files(source);
    if (!entries) return std::nullopt;
    Meta m;
    m.meta = CheckpointMeta{id->get<std::string>(), label->get<std::string>(), entries->size(),
                            created->get<std::uint64_t>()};
    m.files = std::move(*entries);
    return m;
}

std::uint64_t unix_seconds() {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

} // namespace

std::expected<CheckpointMeta, qorva_base::Error>
CheckpointStore::create(std::string_view label, const std::vector<std::string>& paths) const {
    if (auto made = make_private_dirs(m_root); !made) return std::unexpected(made.error());
    fs::path dir;
    std::string id;
    for (unsigned n = 1;; ++n) {
        id = std::to_string(n);
        dir = m_root / id;
        if (::mkdir(dir.c_str(), 0700) == 0) break;
        if (errno != EEXIST)
            return std::unexpected(qorva_base::Error(fmt::format("creating {}: {}", dir.string(), std::strerror(errno))));
    }
    nlohmann::json files = nlohmann::json::array();
    std::size_t blobs = 0;
    for (const auto& p : paths) {
        const fs::path source = fs::path(p).is_absolute() ? fs::path(p) : m_project / p;
        std::error_code ec;
        nlohmann::json entry = {{"path", source.lexically_normal().string()}};
        if (fs::is_regular_file(source, ec)) {
            if (auto made = make_private_dirs(dir / "blobs"); !made) return std::unexpected(made.error());
            const std::string blob = std::to_string(blobs++);
            fs::copy_file(source, dir / "blobs" / blob, fs::copy_options::overwrite_existing, ec);
            if (ec) return std::unexpected(qorva_base::Error(fmt::format("copying {}: {}", source.string(), ec.message())));
            entry["blob"] = blob;
        }
        files.push_back(std::move(entry));
    }
    const std::uint64_t created = unix_seconds();
    const nlohmann::json meta = {{"id", id}, {"label", std::string(label)}, {"files", files}, {"created_at", created}};
    if (auto written = qorva_base::write_file_atomic(dir / "meta.json", meta.dump(2) + "\n", {.mode = 0600}); !written)
        return std::unexpected(qorva_base::Error(fmt::format("writing the checkpoint record: {}", written.error().message())));
    return CheckpointMeta{id, std::string(label), paths.size(), created};
}

std::expected<std::vector<CheckpointMeta>, RewindError> CheckpointStore::list() const {
    std::vector<CheckpointMeta> out;
    std::error_code ec;
    if (!fs::exists(m_root, ec)) return out;
    fs::directory_iterator it(m_root, ec);
    if (ec) return std::unexpected(RewindError{RewindError::Kind::Other, fmt::format("{}: {}", m_root.string(), ec.message())});
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (!it->is_directory(ec)) continue;
        if (auto m = read_meta(it->path())) out.push_back(std::move(m->meta));
    }
    auto number = [](const std::string& id) {
        char* end = nullptr;
        return std::strtoull(id.c_str(), &end, 10);
    };
    std::sort(out.begin(), out.end(), [&](const CheckpointMeta& a, const CheckpointMeta& b) {
        if (a.created_at != b.created_at) return a.created_at > b.created_at;
        return number(a.id) > number(b.id);
    });
    return out;
}

std::expected<void, RewindError> CheckpointStore::restore(std::string_view id) const {
    const RewindError not_found{RewindError::Kind::NotFound, fmt::format("no checkpoint with id `{}`", id)};
    if (!qorva_base::is_plain_file_name(id)) return std::unexpected(not_found);
    const fs::path dir = m_root / std::string(id);
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return std::unexpected(not_found);
    auto meta = read_meta(dir);
    if (!meta) return std::unexpected(RewindError{RewindError::Kind::Other, "the checkpoint's record cannot be read"});
    for (const auto& file : meta->files) {
        if (!file.blob) {
            fs::remove(file.path, ec);
            continue;
        }
        if (!qorva_base::is_plain_file_name(*file.blob))
            return std::unexpected(RewindError{RewindError::Kind::Other, "the checkpoint's record names a bad copy"});
        const auto bytes = read_capped(dir / "blobs" / *file.blob, kBlobCap);
        if (!bytes)
            return std::unexpected(RewindError{RewindError::Kind::Other, fmt::format("the copy of {} cannot be read", file.path.string())});
        if (file.path.has_parent_path()) fs::create_directories(file.path.parent_path(), ec);
        if (auto written = qorva_base::write_file_atomic(file.path, *bytes); !written)
            return std::unexpected(RewindError{RewindError::Kind::Other,
                                               fmt::format("{}: {}", file.path.string(), written.error().message())});
    }
    return {};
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
    const CheckpointStore store(checkpoint_root(app), project);
    if (auto made = store.create(label, paths); !made)
        QLOG_WARN("qorva_cli::tui::rewind", fmt::format("turn checkpoint not written: {}", made.error().display()));
}

} // namespace qorva_cli::tui
