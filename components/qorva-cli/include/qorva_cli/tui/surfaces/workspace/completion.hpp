#pragma once
// The @-reference suggestions of the composer: the static references ("@diff", "@url",
// "@session", "@output") and the entries of one directory under the working directory, never
// files whose names look like secrets, nor what the working directory's .gitignore hides.
//
//     auto items = at_completion_items("@src/ma", cwd);   // "@src/main.cpp" · "file · 2 KB", …

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_cli::tui {

struct CompletionItem {
    std::string label;
    std::string description;
    bool is_dir = false;
    friend bool operator==(const CompletionItem&, const CompletionItem&) = default;
};

/// At most 12 suggestions for an "@" word (keywords first, then directories, then files, each by
/// label); none for a word that does not begin with "@".
[[nodiscard]] std::vector<CompletionItem> at_completion_items(std::string_view word, const std::filesystem::path& cwd);

/// Names that credentials and keys are kept under (".env", "id_rsa", "*.pem", …), compared with
/// ASCII letters folded; names shorter than 4 characters never are.
[[nodiscard]] bool is_sensitive_file_name(std::string_view name);

/// "512 B", "2 KB", "1.5 MB".
[[nodiscard]] std::string human_file_size(std::uint64_t bytes);

/// The rules of one .gitignore file, applied to paths relative to its directory.
class IgnoreRules {
public:
    /// Reads `file`; an absent or unreadable file gives no rules.
    [[nodiscard]] static IgnoreRules load(const std::filesystem::path& file);
    [[nodiscard]] static IgnoreRules parse(std::string_view text);
    /// Whether the last rule matching `path` hides it.
    [[nodiscard]] bool ignored(std::string_view path, bool is_dir) const;

private:
    struct Rule {
        std::u32string pattern;
        bool negated = false;
        bool dir_only = false;
        bool anchored = false;
    };
    std::vector<Rule> m_rules;
};

} // namespace qorva_cli::tui
