#include <qorva_runtime/git_settings.hpp>

#include <qorva_base/env.hpp>
#include <qorva_base/fs.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>

#include <charconv>
#include <sys/stat.h>
#include <qorva_runtime/server_env.hpp>

namespace qorva_runtime {
namespace {

const GitSetting fixed_settings[] = {
    {"core.hooksPath", "/dev/null"},
    {"core.fsmonitor", "false"},
    {"core.pager", "cat"},
    {"submodule.recurse", "false"},
};

/// What the host's own git adds: it never looks into a nested repository or submodule, whose
/// configuration (filters, fsmonitor) the model may have written and no override reaches. The
/// Git tool runs in the sandbox and keeps git's view of real submodules.
const GitSetting host_only_settings[] = {
    {"diff.ignoreSubmodules", "all"},
    {"status.submoduleSummary", "false"},
};

/// The subcommands that look into submodules unless told not to.
bool takes_ignore_submodules(std::string_view subcommand) {
    return subcommand == "status" || subcommand == "diff";
}

/// A configuration listing larger than this is not taken apart: git is not run.
constexpr std::size_t max_listing_bytes = 4 * 1024 * 1024;
/// A "gitdir:" or "commondir" file is one short line.
constexpr std::size_t max_pointer_bytes = 4096;

bool exists_no_follow(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

} // namespace

std::optional<std::filesystem::path> git_pointed_folder(const std::filesystem::path& file, std::string_view prefix,
                                                    const std::filesystem::path& base) {
    auto text = qorva_base::read_file_capped(file, max_pointer_bytes);
    if (!text) return std::nullopt;
    std::string_view line = qorva_base::trim(*text);
    if (!line.starts_with(prefix)) return std::nullopt;
    line = qorva_base::trim(line.substr(prefix.size()));
    if (line.empty()) return std::nullopt;
    std::filesystem::path target(line);
    if (target.is_relative()) target = base / target;
    std::error_code error;
    auto resolved = std::filesystem::weakly_canonical(target, error);
    if (error) return std::nullopt;
    return resolved;
}

std::span<const GitSetting> git_fixed_settings() { return fixed_settings; }

// Settings that only a transport uses (ssh, proxies, upload-pack) are left out but for
// core.sshCommand. External diff programs and textconv are kept off by the command lines of
// the runs that could start them.
std::optional<std::string_view> git_neutral_value(std::string_view name) {
    const auto first = name.find('.');
    const auto last = name.rfind('.');
    if (first == std::string_view::npos) return std::nullopt;
    const auto section = name.substr(0, first);
    const auto key = name.substr(last + 1);
    const bool plain = first == last; // no subsection
    const auto subsection = plain ? std::string_view{} : name.substr(first + 1, last - first - 1);
    if (plain && section == "core") {
        if (key == "sshcommand") return "ssh";
        if (key == "askpass") return "";
        if (key == "editor") return "true";
    }
    if (plain && section == "sequence" && key == "editor") return "true";
    if (plain && section == "pager") return "false";
    // An empty helper clears the list of helpers gathered so far.
    if (section == "credential" && key == "helper") return "";
    if (section == "gpg" && key == "defaultkeycommand" && subsection == "ssh") return "";
    if (section == "gpg" && key == "program") {
        if (plain || subsection == "openpgp") return "gpg";
        if (subsection == "x509") return "gpgsm";
        if (subsection == "ssh") return "ssh-keygen";
        return std::nullopt;
    }
    if (!plain && section == "filter") {
        // An empty command is no filter; a filter that cannot run must not fail the operation.
        if (key == "clean" || key == "smudge" || key == "process") return "";
        if (key == "required") return "false";
    }
    if (!plain && section == "merge" && key == "driver") return "false";
    return std::nullopt;
}

std::vector<GitSetting> git_repository_overrides(std::string_view listing, GitListedScope which) {
    std::vector<GitSetting> overrides;
    const auto fields = qorva_base::split(listing, std::string_view("\0", 1));
    for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
        const auto scope = fields[i];
        if (which == GitListedScope::RepositoryOnly && scope != "local" && scope != "worktree") continue;
        if (auto value = git_neutral_value(fields[i + 1]))
            overrides.emplace_back(std::string(fields[i + 1]), std::string(*value));
    }
    return overrides;
}

std::optional<std::string> git_folder_fault(const std::filesystem::path& dir) {
    std::error_code error;
    auto current = std::filesystem::weakly_canonical(std::filesystem::absolute(dir, error), error);
    if (error) return std::nullopt; // git finds no repository there either
    for (; !current.empty(); current = current.parent_path()) {
        const auto dot_git = current / ".git";
        if (exists_no_follow(dot_git)) {
            std::filesystem::path git_dir = dot_git;
            // A main repository's ".git" is a folder; a linked worktree's is a file naming one.
            const bool linked = !std::filesystem::is_directory(dot_git, error);
            if (linked) {
                auto named = git_pointed_folder(dot_git, "gitdir:", current);
                if (!named) return std::nullopt; // no repository to git
                git_dir = *named;
            }
            const auto commondir = git_dir / "commondir";
            if (!exists_no_follow(commondir)) return std::nullopt;
            // A linked worktree's folder is "<common>/worktrees/<name>" and names "<common>".
            const auto common = git_pointed_folder(commondir, "", git_dir);
            if (linked && git_dir.parent_path().filename() == "worktrees" && common &&
                *common == std::filesystem::weakly_canonical(git_dir.parent_path().parent_path(), error))
                return std::nullopt;
            return "git is not run in " + current.string() + ": its git folder " + git_dir.string() +
                   " holds a \"commondir\" that does not name the repository it belongs to";
        }
        if (current == current.root_path()) break;
    }
    return std::nullopt;
}

std::expected<ProcessBuilder, std::string> host_git(const std::filesystem::path& dir, std::vector<std::string> args) {
    if (auto fault = git_folder_fault(dir)) return std::unexpected(std::move(*fault));
    std::vector<GitSetting> settings(fixed_settings, fixed_settings + std::size(fixed_settings));
    settings.insert(settings.end(), std::begin(host_only_settings), std::end(host_only_settings));
    // Listing the configuration runs nothing; outside a repository it fails and the fixed
    // settings are all there is.
    ProcessBuilder listing("git");
    listing.args({"config", "--list", "--name-only", "--includes", "--show-scope", "-z"})
        .cwd(dir)
        .stdout_capture(max_listing_bytes)
        .stderr_null();
    pass_helper_environment(listing);
    auto listed = run(listing, CancelToken::never());
    if (!listed) return std::unexpected("git config: " + listed.error().display());
    if (listed->out.truncated) return std::unexpected("git config: the configuration of " + dir.string() + " is too large");
    if (listed->success())
        for (auto& setting : git_repository_overrides(listed->out.bytes, GitListedScope::RepositoryOnly))
            settings.push_back(std::move(setting));

    if (!args.empty() && takes_ignore_submodules(args.front()))
        args.insert(args.begin() + 1, "--ignore-submodules=all");
    ProcessBuilder builder("git");
    builder.args(std::move(args)).cwd(dir);
    pass_helper_environment(builder);
    std::size_t count = 0;
    if (auto given = qorva_base::get_env("GIT_CONFIG_COUNT")) {
        const auto* end = given->data() + given->size();
        if (std::from_chars(given->data(), end, count).ptr != end) count = 0;
    }
    for (const auto& [name, value] : settings) {
        builder.env("GIT_CONFIG_KEY_" + std::to_string(count), name);
        builder.env("GIT_CONFIG_VALUE_" + std::to_string(count), value);
        ++count;
    }
    builder.env("GIT_CONFIG_COUNT", std::to_string(count));
    return builder;
}

std::vector<GitStatusEntry> git_status_entries(std::string_view output) {
    std::vector<GitStatusEntry> entries;
    while (!output.empty()) {
        const auto end = output.find('\0');
        const std::string_view record = output.substr(0, end);
        output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
        if (record.starts_with("## ") || record.size() < 4 || record[2] != ' ') continue;
        GitStatusEntry entry{std::string(record.substr(0, 2)), std::string(record.substr(3)), {}};
        if (entry.status.find_first_of("RC") != std::string::npos) {
            const auto from_end = output.find('\0');
            entry.from = std::string(output.substr(0, from_end));
            output = from_end == std::string_view::npos ? std::string_view{} : output.substr(from_end + 1);
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::string git_status_line(const GitStatusEntry& entry) {
    std::string line = entry.status + " ";
    if (!entry.from.empty()) line += qorva_base::name_as_text(entry.from) + " -> ";
    line += qorva_base::name_as_text(entry.path);
    return line;
}

} // namespace qorva_runtime
