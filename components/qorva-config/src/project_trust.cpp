#include <qorva_config/project_trust.hpp>

#include <qorva_base/fs.hpp>
#include <qorva_config/loader.hpp>
#include <qorva_config/paths.hpp>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

namespace qorva_config {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t max_trust_files = 4096;
constexpr std::size_t max_trust_file_bytes = std::size_t{16} << 20;
/// The record file holds one line per project; a megabyte is thousands of them.
constexpr std::size_t max_record_bytes = std::size_t{1} << 20;

/// `project_root` absolute and resolved, or as absolute as it gets when it does not exist.
fs::path folder_key(const fs::path& project_root) {
    std::error_code error;
    auto real = fs::canonical(project_root, error);
    if (!error) return real;
    return fs::absolute(project_root, error).lexically_normal();
}

bool is_regular_file_no_link(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::expected<nlohmann::json, std::string> read_records(const fs::path& path) {
    std::error_code error;
    if (!fs::exists(path, error)) return nlohmann::json::object();
    auto text = qorva_base::read_file_capped(path, max_record_bytes);
    if (!text) return std::unexpected(path.string() + ": " + text.error().display());
    auto records = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!records.is_object() || (records.contains("projects") && !records["projects"].is_object()))
        return std::unexpected(path.string() + ": not a record of trusted projects");
    return records;
}

} // namespace

fs::path trusted_projects_path(const qorva_base::Environment& env) {
    return config_home_dir(env) / "trusted-projects.json";
}

std::vector<fs::path> project_trust_files(const fs::path& project_root) {
    std::vector<fs::path> files;
    for (const char* name : {".quorvel-core.toml", ".quorvel-core/config.toml"}) {
        if (is_regular_file_no_link(project_root / name)) files.emplace_back(name);
    }
    for (const char* folder : {"skills", "agents", "plugins"}) {
        const fs::path relative_folder = fs::path(".quorvel-core") / folder;
        std::vector<fs::path> found;
        std::error_code error;
        for (fs::recursive_directory_iterator it(project_root / relative_folder, error), end;
             !error && it != end && files.size() + found.size() < max_trust_files; it.increment(error)) {
            if (is_regular_file_no_link(it->path())) found.push_back(it->path().lexically_relative(project_root));
        }
        std::sort(found.begin(), found.end(),
                  [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
        files.insert(files.end(), found.begin(), found.end());
    }
    if (files.size() > max_trust_files) files.resize(max_trust_files);
    return files;
}

std::expected<std::string, std::string> project_config_digest(const fs::path& project_root) {
    if (sodium_init() < 0) return std::unexpected("libsodium could not be initialised");
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    const auto feed = [&state](std::string_view bytes) {
        crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    };
    for (const auto& relative : project_trust_files(project_root)) {
        auto content = qorva_base::read_file_capped(project_root / relative, max_trust_file_bytes);
        if (!content)
            return std::unexpected((project_root / relative).string() + ": " +
                                   content.error().display());
        feed(relative.native());
        feed(std::string_view("\0", 1));
        feed(std::to_string(content->size()));
        feed(std::string_view("\0", 1));
        feed(*content);
    }
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, digest);
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return std::string(hex);
}

ProjectContent project_content_state(const fs::path& project_root, const qorva_base::Environment& env) {
    if (project_trust_files(project_root).empty()) return ProjectContent::None;
    auto records = read_records(trusted_projects_path(env));
    if (!records) return ProjectContent::New;
    const auto projects = records->find("projects");
    if (projects == records->end()) return ProjectContent::New;
    const auto entry = projects->find(folder_key(project_root).string());
    if (entry == projects->end()) return ProjectContent::New;
    auto digest = project_config_digest(project_root);
    if (!digest || !entry->is_string() || entry->get<std::string>() != *digest) return ProjectContent::Changed;
    return ProjectContent::Accepted;
}

std::expected<void, std::string> record_project_trust(const fs::path& project_root,
                                                      const qorva_base::Environment& env) {
    const auto path = trusted_projects_path(env);
    auto records = read_records(path);
    if (!records) return std::unexpected(records.error());
    auto digest = project_config_digest(project_root);
    if (!digest) return std::unexpected(digest.error());
    (*records)["projects"][folder_key(project_root).string()] = *digest;
    if (auto made = qorva_base::ensure_dir(path.parent_path()); !made)
        return std::unexpected(path.parent_path().string() + ": " + qorva_base::io_error_display(made.error()));
    if (auto written = qorva_base::write_file_atomic(path, records->dump(2) + "\n", {.mode = 0600}); !written)
        return std::unexpected(path.string() + ": " + qorva_base::io_error_display(written.error()));
    return {};
}

std::expected<ProjectTrustReview, std::string> review_project_trust(const fs::path& project_root,
                                                                    const qorva_base::Environment& env) {
    ProjectTrustReview review;
    review.folder = folder_key(project_root);
    review.files = project_trust_files(review.folder);
    auto project = parse_config_file(project_config_file(review.folder).path);
    if (!project) return std::unexpected(project.error().display());
    const Config user = load_user_config(user_config_path(env), [](std::string_view) {});
    // What an untrusted load drops and a trusted one keeps.
    std::vector<std::string> untrusted;
    std::vector<std::string> trusted;
    (void)merge_config_layers(user, *project, ProjectTrust::Untrusted, &untrusted, env);
    (void)merge_config_layers(user, *project, ProjectTrust::Trusted, &trusted, env);
    for (auto& name : untrusted) {
        if (std::find(trusted.begin(), trusted.end(), name) == trusted.end()) review.settings.push_back(std::move(name));
    }
    return review;
}

std::string render_project_trust_review(const ProjectTrustReview& review) {
    const auto list = [](const auto& items, auto text) {
        std::string out;
        for (const auto& item : items) out += (out.empty() ? "" : ", ") + text(item);
        return out.empty() ? std::string("none") : out;
    };
    return "Trusting " + review.folder.string() + " turns on, as its files are now:\n" +
           "  settings: " + list(review.settings, [](const std::string& name) { return name; }) + "\n" +
           "  files: " + list(review.files, [](const fs::path& file) { return file.string(); }) + "\n";
}

std::string untrusted_content_warning(const fs::path& project_root) {
    const auto folder = folder_key(project_root).string();
    return "Warning: the project configuration in " + folder +
           " is new or changed since you trusted it; it loads as untrusted (no hooks, MCP servers, "
           "endpoints, keys or project skills' programs) until you accept it with `quorvel-core trust " +
           folder + "`.";
}

} // namespace qorva_config
