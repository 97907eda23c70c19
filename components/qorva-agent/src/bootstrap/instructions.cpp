/*
 * Finds instruction and context files on disk and turns them into text, along two separate paths.
 * On the first, AGENTS.md files are gathered from the config folder and from the folders above the
 * working folder, their "@" lines are replaced by the files they name, and the result is rendered
 * under one header. An import scope passed down the recursion decides what may be taken in, and a
 * set of canonical paths shared by one file's whole expansion stops repeats and cycles. On the
 * second path, context files are collected up to the filesystem root and joined as they are,
 * without imports.
 */
#include <qorva_agent/bootstrap/instructions.hpp>

#include <qorva_base/fs.hpp>
#include <qorva_base/log.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_config/paths.hpp>
#include <qorva_tools/framework/path_guard.hpp>

#include <fmt/format.h>

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>
#include <system_error>

namespace qorva_agent::bootstrap {

namespace {

/// Instruction and context files are small; anything larger is not read.
constexpr std::size_t kMaxInstructionBytes = 4u * 1024u * 1024u;

constexpr std::string_view kInstructionsHeader =
    "Codebase and user instructions are shown below. Be sure to adhere to these instructions. "
    "IMPORTANT: These instructions OVERRIDE any default behavior and you MUST follow them "
    "exactly as written.";

// HOME wins when it is set and not empty, otherwise the password database entry of the real user
// id is asked. Callers must handle the empty result.
std::optional<std::filesystem::path> profile_dir() {
    if (auto home = qorva_base::get_env("HOME"); home && !home->empty())
        return std::filesystem::path(*home);
    passwd entry{};
    passwd* result = nullptr;
    // The strings of `entry` point into this buffer, so the folder is copied into a path before
    // the function returns. An entry too large for it makes the call fail, which counts as having
    // no home.
    std::array<char, 16384> buffer{};
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 &&
        result != nullptr && result->pw_dir != nullptr && result->pw_dir[0] != '\0')
        return std::filesystem::path(result->pw_dir);
    return std::nullopt;
}

// A file that cannot be read, is too large or is not valid UTF-8 gives the same empty result, so
// callers cannot tell these cases apart.
std::optional<std::string> read_text(const std::filesystem::path& path) {
    // Found in the project or a folder above it, which others may share: a FIFO or a device under
    // the name is skipped (and said), never waited on.
    auto bytes = qorva_base::read_found_file_capped(path, kMaxInstructionBytes);
    if (!bytes || !qorva_base::is_valid_utf8(*bytes)) return std::nullopt;
    return std::move(*bytes);
}

// Resolving links needs the path to exist. On failure the path comes back as given, so comparisons
// still have something to work with.
std::filesystem::path canonical_or_self(const std::filesystem::path& path) {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(path, ec);
    return ec ? path : canonical;
}

/// True when `path` equals `root` or lies below it, component by component.
bool inside(const std::filesystem::path& path, const std::filesystem::path& root) {
    // Comparing whole components matters: "/a/bc" is not inside "/a/b", though a plain string
    // prefix test would say so.
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue; // a trailing separator
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

// Only the last extension counts and case matters: "notes.old.md" passes, "NOTES.MD" does not.
bool allowed_extension(const std::filesystem::path& path) {
    const std::string ext = path.extension().string();
    for (std::string_view ok : {".md", ".txt", ".json", ".yaml", ".yml", ".toml"})
        if (ext == ok) return true;
    return false;
}

/// An import that is not taken in. Without a reason it goes silently (a refused extension, a
/// file that cannot be read, like any unreadable file); with one, a line names it.
struct DroppedImport {
    std::string reason;
};

// `canonical` must already have its links resolved. The listed files are resolved here, so a
// listed link matches the file it leads to.
bool allowed_anywhere(const std::filesystem::path& canonical, const ImportScope& scope) {
    return std::any_of(scope.also_allowed.begin(), scope.also_allowed.end(),
                       [&](const std::filesystem::path& file) { return canonical_or_self(file) == canonical; });
}

/// The import's file when it may be taken in: inside the scope root after following links (or
/// one of the files allowed anywhere), an allowed extension, and not refused by the path guard.
std::expected<std::filesystem::path, DroppedImport> admissible_import(const std::filesystem::path& resolved,
                                                                     const ImportScope& scope) {
    std::error_code ec;
    // Where it leads is judged first, so that every import out of the project is named, also one
    // of a file that is not there.
    const auto leads_to = std::filesystem::weakly_canonical(std::filesystem::absolute(resolved, ec), ec);
    if (ec) return std::unexpected(DroppedImport{});
    // Without a scope root nothing counts as inside. With root /p and no links, "../x.md" written
    // in /p/docs leads to /p/x.md and passes, while "../../x.md" leads to /x.md and does not.
    const bool in_project =
        scope.root && inside(leads_to, canonical_or_self(std::filesystem::absolute(*scope.root, ec)));
    if (!in_project && !allowed_anywhere(leads_to, scope)) {
        if (!scope.root)
            return std::unexpected(DroppedImport{"an instruction file outside every project imports only the user "
                                                 "instruction files"});
        return std::unexpected(
            DroppedImport{fmt::format("it lies outside the project {}", canonical_or_self(*scope.root).string())});
    }
    if (!resolved.has_extension() || !qorva_base::is_valid_utf8(resolved.extension().string()) ||
        !allowed_extension(resolved))
        return std::unexpected(DroppedImport{});
    const auto canonical = std::filesystem::canonical(resolved, ec);
    if (ec) return std::unexpected(DroppedImport{}); // missing or unreadable: dropped like an unreadable file
    const qorva_tools::PathGuard& guard =
        scope.guard != nullptr ? *scope.guard : qorva_tools::default_path_guard();
    // Both spellings are checked, so a link is refused when either its own path or its target is
    // one the guard rejects.
    for (const auto& path : {resolved, canonical}) {
        if (auto checked = guard.check(path.string()); !checked)
            return std::unexpected(DroppedImport{checked.error().display()});
    }
    return canonical;
}

/// Says that an import was dropped, and why: to the scope's receiver, else to the log and, the
/// first time in this process, to standard error.
void report_dropped(const ImportScope& scope, const std::filesystem::path& resolved, const std::filesystem::path& base,
                    const std::string& reason) {
    const std::string line = fmt::format("Warning: dropped the import {} of an instruction file in {}: {}.",
                                         resolved.string(), base.string(), reason);
    // A receiver replaces both the log and standard error. A scope with a receiver that does
    // nothing therefore drops imports silently.
    if (scope.dropped) {
        scope.dropped(line);
        return;
    }
    QLOG_WARN("qorva_agent::bootstrap", "instruction import dropped",
              {{"path", resolved.string()}, {"reason", reason}});
    // The mutex guards the set across threads. The key is the whole line, so the same import
    // dropped for another reason, or from another folder, is shown again.
    static std::mutex mutex;
    static std::set<std::string> shown;
    std::lock_guard lock(mutex);
    if (shown.insert(line).second) qorva_base::write_standard_error(line + "\n");
}

/// Lines split at "\n", one "\r" before it dropped; a final "\n" gives no empty last line.
std::vector<std::string_view> split_lines(std::string_view text) {
    return qorva_base::lines(text);
}

} // namespace

// Gives the folder that imports of the file at `path` may not leave: the nearest one upwards with
// a ".git" entry, else the file's own folder. The result is empty when that own folder is the home
// folder or holds it. With home /home/u, /home/u/AGENTS.md has no root unless a project is found,
// while /home/u/p/src/AGENTS.md gets /home/u/p if that has ".git".
std::optional<std::filesystem::path> project_import_root(const std::filesystem::path& path) {
    std::error_code ec;
    const auto folder = canonical_or_self(std::filesystem::absolute(path, ec).parent_path());
    const auto home = profile_dir();
    const auto home_folder = home ? std::optional(canonical_or_self(*home)) : std::nullopt;
    // The home folder itself, or a folder holding it, is nobody's project.
    auto is_project = [&](const std::filesystem::path& dir) { return !home_folder || !inside(*home_folder, dir); };
    std::filesystem::path dir = folder;
    for (int level = 0; level <= 32; ++level) {
        std::error_code probe;
        // The entry's type does not matter, because a linked worktree has a ".git" file instead of
        // a folder. A folder that cannot be probed counts as having none, and the climb goes on.
        if (std::filesystem::symlink_status(dir / ".git", probe).type() != std::filesystem::file_type::not_found &&
            !probe) {
            if (is_project(dir)) return dir;
            // A ".git" in the home folder or above it ends the climb without becoming the root.
            // With /home/u/.git, a file in /home/u/notes gets /home/u/notes from the fallback
            // below.
            break;
        }
        // The filesystem root is its own parent, so this ends the climb there. The level count
        // bounds it at 33 folders in any case.
        if (!dir.has_parent_path() || dir.parent_path() == dir) break;
        dir = dir.parent_path();
    }
    if (is_project(folder)) return folder;
    return std::nullopt;
}

// Unlike project_import_root, this accepts a ".git" in the home folder and does not resolve links
// in `cwd`. Without a ".git" it falls back to the home folder, then to `cwd` itself.
std::filesystem::path find_project_root_or_home(const std::filesystem::path& cwd) {
    std::filesystem::path dir = cwd;
    for (int level = 0; level <= 32; ++level) {
        std::error_code ec;
        if (std::filesystem::symlink_status(dir / ".git", ec).type() !=
                std::filesystem::file_type::not_found &&
            !ec)
            return dir;
        if (!dir.has_parent_path() || dir.parent_path() == dir) break;
        dir = dir.parent_path();
    }
    if (auto home = profile_dir()) return *home;
    return cwd;
}

// Works line by line: a line either passes unchanged, is replaced by the expanded text of its
// import, or disappears when the import is not taken in. `included` only grows, so a file's first
// import wins and later ones vanish, also in another branch of the recursion.
std::string expand_instruction_imports(std::string_view text, const std::filesystem::path& base,
                                       int depth, std::set<std::filesystem::path>& included,
                                       const ImportScope& scope) {
    std::vector<std::string> out;
    bool in_fence = false;
    for (std::string_view line : split_lines(text)) {
        // Fence lines are kept and flip the state, so an "@" line in a code sample stays text.
        if (qorva_base::trim_start(line).starts_with("```")) {
            in_fence = !in_fence;
            out.emplace_back(line);
            continue;
        }
        const std::string_view trimmed = qorva_base::trim(line);
        // An import must stand alone on its line. A backtick anywhere in the line marks it as
        // prose.
        if (in_fence || !trimmed.starts_with("@") || trimmed.find('`') != std::string_view::npos) {
            out.emplace_back(line);
            continue;
        }
        std::string_view reference = trimmed.substr(1);
        // A "#" starts a remark: "@docs/a.md # style" gives "docs/a.md". If nothing is left, as
        // with "@#x", the line stays as text.
        reference = qorva_base::trim(reference.substr(0, reference.find('#')));
        if (reference.empty()) {
            out.emplace_back(line);
            continue;
        }
        std::filesystem::path resolved;
        if (reference.starts_with("~/")) {
            auto home = profile_dir();
            // Without a home folder the line is kept as written, unlike a refused import, whose
            // line is removed.
            if (!home) {
                out.emplace_back(line);
                continue;
            }
            resolved = *home / std::string(reference.substr(2));
        } else if (reference.starts_with("./")) {
            resolved = base / std::string(reference.substr(2));
        } else if (reference.starts_with("/")) {
            resolved = std::string(reference);
        } else {
            resolved = base / std::string(reference);
        }
        // The top file has depth 0, so text at depth kMaxImportDepth can still import, but the
        // imports inside what it brings in are removed without a message.
        if (depth > kMaxImportDepth) continue;
        auto canonical = admissible_import(resolved, scope);
        if (!canonical) {
            if (!canonical.error().reason.empty()) report_dropped(scope, resolved, base, canonical.error().reason);
            continue;
        }
        // The canonical path is compared, so two spellings of one file, or a link to it, count as
        // the same.
        if (included.count(*canonical) != 0) continue;
        auto content = read_text(resolved);
        if (!content) continue;
        // Recorded after a successful read, so an unreadable file is not counted as included, and
        // before the recursion, so a file that imports itself is stopped.
        included.insert(*canonical);
        // Nested imports are relative to the file that names them. For a linked file this is the
        // folder holding the link, not the target's folder.
        const auto next_base = resolved.has_parent_path() ? resolved.parent_path() : base;
        out.push_back(expand_instruction_imports(*content, next_base, depth + 1, included, scope));
    }
    std::string joined;
    // Newlines go only between entries, so the final one of the input is not kept: "a\nb\n"
    // becomes "a\nb".
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i > 0) joined += '\n';
        joined += out[i];
    }
    return joined;
}

// Gives nothing for an unreadable or blank file. `is_global` does not affect loading; it only
// chooses the label when the file is rendered.
std::optional<InstructionFile> load_instruction_file(const std::filesystem::path& path,
                                                     bool is_global, const ImportScope& scope) {
    auto text = read_text(path);
    if (!text || qorva_base::trim(*text).empty()) return std::nullopt;
    if (!path.has_parent_path()) return std::nullopt;
    std::set<std::filesystem::path> included;
    std::error_code ec;
    auto canonical = std::filesystem::canonical(path, ec);
    // The file counts as included from the start, so an import that leads back to it is dropped.
    if (!ec) included.insert(canonical);
    std::string expanded = expand_instruction_imports(*text, path.parent_path(), 0, included, scope);
    return InstructionFile{path, std::move(expanded), is_global};
}

// Runs the expansion only for the set it fills and throws the text away. The paths come back
// canonical and in the set's sorted order, not in import order.
std::vector<std::filesystem::path> global_instruction_imports() {
    const auto data_home = qorva_config::config_home_dir();
    const auto path = data_home / "AGENTS.md";
    auto text = read_text(path);
    if (!text) return {};
    std::set<std::filesystem::path> included;
    std::error_code ec;
    const auto self = std::filesystem::canonical(path, ec);
    if (!ec) included.insert(self);
    // The null guard selects the default one, and the empty receiver keeps this listing from
    // printing warnings about dropped imports.
    ImportScope scope{data_home, nullptr, {}, [](std::string_view) {}};
    (void)expand_instruction_imports(*text, path.parent_path(), 0, included, scope);
    std::vector<std::filesystem::path> out;
    // When the file's own path could not be resolved it never entered the set, so nothing needs to
    // be left out.
    for (const auto& file : included)
        if (ec || file != self) out.push_back(file);
    return out;
}

// The order of the result is the order of the rendered text: the global file first, then from the
// outermost folder down to `cwd`.
std::vector<InstructionFile> collect_project_instructions(const std::filesystem::path& cwd,
                                                          const qorva_tools::PathGuard* guard) {
    std::vector<InstructionFile> files;
    const auto data_home = qorva_config::config_home_dir();
    if (auto global = load_instruction_file(data_home / "AGENTS.md", true,
                                            ImportScope{data_home, guard}))
        files.push_back(std::move(*global));

    const auto root = find_project_root_or_home(cwd);
    std::vector<std::filesystem::path> found;
    std::filesystem::path dir = cwd;
    while (true) {
        std::error_code ec;
        const auto candidate = dir / "AGENTS.md";
        if (std::filesystem::exists(candidate, ec) &&
            !std::filesystem::is_directory(candidate, ec))
            found.push_back(candidate);
        // Tested after the folder was searched, so the root's own file is included. If the root is
        // the home folder and `cwd` lies elsewhere, such as /srv/x, this never matches and the
        // climb ends at "/".
        if (std::filesystem::path(dir).lexically_normal() == root.lexically_normal()) break;
        if (!dir.has_parent_path() || dir.parent_path() == dir) break;
        dir = dir.parent_path();
    }
    // The climb found the nearest file first. Going backwards puts /p/AGENTS.md before
    // /p/src/AGENTS.md.
    for (auto it = found.rbegin(); it != found.rend(); ++it) {
        // Each file gets its own import root. The global AGENTS.md is allowed in addition, so even
        // a file without a project can import it.
        ImportScope scope{project_import_root(*it), guard, {data_home / "AGENTS.md"}};
        if (auto file = load_instruction_file(*it, false, scope)) files.push_back(std::move(*file));
    }
    return files;
}

// No files give an empty string rather than a header with nothing below it.
std::string render_project_instructions(const std::vector<InstructionFile>& files) {
    if (files.empty()) return {};
    std::string out(kInstructionsHeader);
    for (const auto& file : files) {
        // The path as the file tools take it back, whatever its bytes.
        out += fmt::format("\n\nContents of {} {}:\n\n{}", qorva_base::name_as_text(file.path.native()),
                           file.is_global ? "(user's global instructions for all projects)"
                                          : "(project instructions)",
                           qorva_base::trim(file.text));
    }
    return out;
}

// Nearest folder first, the reverse of collect_project_instructions, and in the order of `kNames`
// within a folder. The climb stops neither at a project root nor at the home folder.
std::expected<std::vector<ContextFile>, qorva_base::Error>
find_context_files(const std::filesystem::path& start) {
    static constexpr std::string_view kNames[] = {"QUORVEL.md", "AGENTS.md", ".quorvel/context.md",
                                                  "CLAUDE.md"};
    std::vector<ContextFile> result;
    std::set<std::filesystem::path> seen;
    std::filesystem::path dir = start;
    while (true) {
        for (std::string_view name : kNames) {
            const auto path = dir / std::string(name);
            auto bytes = qorva_base::read_found_file_capped(path, kMaxInstructionBytes);
            if (!bytes) {
                // Not there, or not a regular file (said, and skipped: the others still load).
                if (bytes.error().kind() == qorva_base::FileReadError::Kind::NotRegular ||
                    (bytes.error().kind() == qorva_base::FileReadError::Kind::Io &&
                     bytes.error().code() == std::errc::no_such_file_or_directory))
                    continue;
                // Any other read failure ends the whole search, and the files found so far are not
                // returned.
                return std::unexpected(qorva_base::Error(bytes.error().display()));
            }
            // Stricter than read_text: invalid UTF-8 is an error here, not a file to skip.
            if (!qorva_base::is_valid_utf8(*bytes))
                return std::unexpected(qorva_base::Error("stream did not contain valid UTF-8"));
            // Links to one file give one entry, under the first name met. If CLAUDE.md links to
            // AGENTS.md beside it, only AGENTS.md is listed.
            const auto key = canonical_or_self(path);
            if (!seen.insert(key).second) continue;
            result.push_back(ContextFile{path, std::move(*bytes)});
        }
        if (!dir.has_parent_path() || dir.parent_path() == dir) break;
        dir = dir.parent_path();
    }
    return result;
}

// No files give no value, which differs from an empty string.
std::optional<std::string> join_context_files(const std::vector<ContextFile>& files) {
    if (files.empty()) return std::nullopt;
    std::string out;
    for (const auto& file : files) {
        out += "# " + file.path.string() + "\n\n" + file.content;
        // Makes each section end in exactly one added blank line whether or not the file ends in a
        // newline: "x" and "x\n" both come out as "x\n\n".
        if (file.content.empty() || file.content.back() != '\n') out += '\n';
        out += '\n';
    }
    return out;
}

} // namespace qorva_agent::bootstrap
