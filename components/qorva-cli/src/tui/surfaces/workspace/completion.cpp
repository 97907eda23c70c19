/*
 * Builds the suggestions for a word starting with "@": fixed keywords first, then directories,
 * then files. The word is split into a directory to list and a name prefix to match. Entries are
 * dropped when their name marks them as sensitive or when the .gitignore rules of the base
 * directory hide them. The rules are loaded afresh on each call, turned into code points by the
 * parser, and matched in order so that later rules override earlier ones.
 */
#include <qorva_cli/tui/surfaces/workspace/completion.hpp>

#include <qorva_cli/tui/glob.hpp>

#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>
#include <system_error>

namespace qorva_cli::tui {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 4> kKeywords = {"diff", "url", "session", "output"};
// Limits the whole list, keywords included: a bare "@" yields four keywords and leaves room for
// eight paths.
constexpr std::size_t kMaxItems = 12;
/// .gitignore files larger than this are read only up to it.
constexpr std::size_t kMaxIgnoreBytes = 1 << 20;

std::u32string to_u32(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto d = qorva_base::decode_utf8_char(text, i);
        out.push_back(d.code_point);
        // Advances by at least one byte, so a decoded length of zero cannot stall the loop.
        i += std::max<std::size_t>(1, d.length);
    }
    return out;
}



} // namespace

// Matches the lowercased file name, without its directory, against exact names, the ".env." prefix
// and suffixes. "Server.PEM" matches through ".pem" and ".env.local" through the prefix. Names
// under four bytes are shorter than any listed pattern.
bool is_sensitive_file_name(std::string_view name) {
    if (name.size() < 4) return false;
    const std::string lower = qorva_base::to_ascii_lowercase(name);
    static constexpr std::array<std::string_view, 15> kExact = {
        ".env",     ".envrc",   ".netrc",      ".npmrc",      "id_rsa",       "id_dsa",       ".pypirc",
        ".pgpass",  "id_ecdsa", "id_ed25519",  "credentials", "secrets.yml",  "secrets.json", "secrets.yaml",
        "credentials.json"};
    if (std::find(kExact.begin(), kExact.end(), lower) != kExact.end()) return true;
    if (lower.size() >= 5 && lower.starts_with(".env.")) return true;
    static constexpr std::array<std::string_view, 8> kSuffixes = {".pem", ".key", ".p12", ".pfx",
                                                                  ".keystore", ".jks", "_rsa", "_ed25519"};
    return std::any_of(kSuffixes.begin(), kSuffixes.end(), [&](std::string_view s) { return lower.ends_with(s); });
}

std::string human_file_size(std::uint64_t bytes) {
    if (bytes <= 1023) return fmt::format("{} B", bytes);
    // Whole kilobytes are rounded down, so 2047 bytes show as "1 KB"; from 1048576 bytes on there
    // is one decimal, so 1572864 bytes show as "1.5 MB".
    if (bytes <= 1048575) return fmt::format("{} KB", bytes / 1024);
    return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1048576.0);
}

IgnoreRules IgnoreRules::load(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    // A file that cannot be opened gives an empty rule set, which hides nothing.
    if (!in) return {};
    std::string text(kMaxIgnoreBytes, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // Cuts the buffer to the bytes actually read, so the zero padding does not become part of the
    // last rule.
    text.resize(static_cast<std::size_t>(in.gcount()));
    return parse(text);
}

// Reads one rule per line, skipping blank lines and comments and accepting CR LF endings. File
// order is kept because ignored depends on it.
IgnoreRules IgnoreRules::parse(std::string_view text) {
    IgnoreRules rules;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = qorva_base::trim_end(line);
        if (line.empty() || line.front() == '#') {
            if (end == text.size()) break;
            continue;
        }
        Rule rule;
        if (line.front() == '!') {
            rule.negated = true;
            line.remove_prefix(1);
        }
        // The negation test comes before this, so "\!keep" becomes the literal pattern "!keep",
        // and "\#x" was not taken for a comment.
        if (!line.empty() && line.front() == '\\') line.remove_prefix(1);
        if (!line.empty() && line.back() == '/') rule.dir_only = true;
        if (line.find('/') != std::string_view::npos) {
            // A slash at the start or inside anchors the rule; a trailing one alone does not.
            std::string_view inner = line;
            while (!inner.empty() && inner.back() == '/') inner.remove_suffix(1);
            // "/build" and "src/gen" are anchored to the base directory; "build/" is not and
            // matches a directory of that name at any depth.
            rule.anchored = inner.find('/') != std::string_view::npos;
        }
        while (!line.empty() && line.front() == '/') line.remove_prefix(1);
        while (!line.empty() && line.back() == '/') line.remove_suffix(1);
        // A line made only of slashes has no pattern left and yields no rule.
        if (!line.empty()) {
            rule.pattern = to_u32(line);
            rules.m_rules.push_back(std::move(rule));
        }
        if (end == text.size()) break;
    }
    return rules;
}

// Expects a path relative to the base directory with "/" separators. The last matching rule
// decides: after "*.log", the rule "!keep.log" makes keep.log visible again.
bool IgnoreRules::ignored(std::string_view path, bool is_dir) const {
    const std::u32string whole = to_u32(path);
    bool hidden = false;
    for (const Rule& rule : m_rules) {
        if (rule.dir_only && !is_dir) continue;
        bool match = glob_match(rule.pattern, whole);
        // An unanchored rule is also tried on what follows each slash, so for "a/b/c" it is tested
        // against "b/c" and "c" as well.
        if (!match && !rule.anchored)
            for (std::size_t i = 0; i < whole.size() && !match; ++i)
                if (whole[i] == U'/') match = glob_match(rule.pattern, std::u32string_view(whole).substr(i + 1));
        if (match) hidden = !rule.negated;
    }
    return hidden;
}

std::vector<CompletionItem> at_completion_items(std::string_view word, const fs::path& cwd) {
    std::vector<CompletionItem> out;
    if (word.empty() || word.front() != '@') return out;
    const std::string_view fragment = word.substr(1);
    // A keyword that is already typed in full is left out, as completing it would change nothing.
    for (std::string_view k : kKeywords)
        if (k.starts_with(fragment) && k != fragment)
            out.push_back(CompletionItem{"@" + std::string(k), std::string(k) + " · static reference", false});
    // "src/ma" lists "src" for names starting with "ma", "src/" lists everything there, and a word
    // without a slash lists the base directory.
    const std::size_t slash = fragment.rfind('/');
    const std::string_view dir_part = slash == std::string_view::npos ? std::string_view() : fragment.substr(0, slash);
    const std::string_view name_part = slash == std::string_view::npos ? fragment : fragment.substr(slash + 1);
    const fs::path base = cwd.empty() ? fs::path(".") : cwd;
    const IgnoreRules rules = IgnoreRules::load(base / ".gitignore");
    std::vector<CompletionItem> dirs, files;
    std::error_code ec;
    // With the error code, a directory that is missing or unreadable leaves just the keywords
    // instead of throwing.
    fs::directory_iterator it(dir_part.empty() ? base : base / fs::path(std::string(dir_part)), ec);
    if (!ec) {
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const std::string name = it->path().filename().string();
            if (!qorva_base::is_valid_utf8(name) || !name.starts_with(name_part)) continue;
            // Dot files appear only once the typed name itself starts with a dot.
            if (name.starts_with('.') && !name_part.starts_with('.')) continue;
            if (is_sensitive_file_name(name)) continue;
            std::error_code sec;
            // The link itself is examined, not its target, so a link to a directory is listed
            // among the files.
            const auto status = it->symlink_status(sec);
            if (sec) continue;
            const bool is_dir = fs::is_directory(status);
            const std::string path = dir_part.empty() ? name : std::string(dir_part) + "/" + name;
            if (rules.ignored(path, is_dir)) continue;
            if (is_dir) {
                dirs.push_back(CompletionItem{"@" + path + "/", "directory", true});
            } else {
                std::error_code zec;
                const auto size = it->file_size(zec);
                // A size that cannot be read is shown as 0 B; the entry is still offered.
                files.push_back(CompletionItem{"@" + path, "file · " + human_file_size(zec ? 0 : size), false});
            }
        }
    }
    auto by_label = [](const CompletionItem& a, const CompletionItem& b) { return a.label < b.label; };
    // Directory iteration has no defined order, so sorting before the cut makes the kept items
    // predictable.
    std::sort(dirs.begin(), dirs.end(), by_label);
    std::sort(files.begin(), files.end(), by_label);
    out.insert(out.end(), dirs.begin(), dirs.end());
    out.insert(out.end(), files.begin(), files.end());
    if (out.size() > kMaxItems) out.resize(kMaxItems);
    return out;
}

} // namespace qorva_cli::tui
