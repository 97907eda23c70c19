#pragma once
// Artifact templates: files a skill writes at each invocation. A template's only construct is
// "${args.NAME}", filled from the invocation's named arguments; the path must stay under the
// root it is written to.
//
//     auto text = qorva_skills::render_artifact_template("Hello ${args.name}!", {{"name", "W"}});
//     auto path = qorva_skills::resolve_artifact_path("out/report.md", workdir);
//     if (!path) return path.error().display();
//     // "artifact path '../x' resolves outside skill root: /work/../x"

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <expected>

namespace qorva_skills {

class ArtifactError {
public:
    enum class Kind {
        MissingArg, ///< a placeholder without a value, or not of the form ${args.…}
        OutsideRoot, ///< a path that is absolute or steps out with ".."
        Io,          ///< creating the directory or writing the file failed
    };

    [[nodiscard]] static ArtifactError missing_arg(std::string name);
    [[nodiscard]] static ArtifactError outside_root(std::string path, std::string resolved);
    [[nodiscard]] static ArtifactError io(std::string path, std::string error_text);

    [[nodiscard]] Kind kind() const { return m_kind; }
    /// "missing arg for placeholder ${NAME}", "artifact path 'P' resolves outside skill root: R"
    /// or "io error writing artifact P: ERROR".
    [[nodiscard]] std::string display() const;
    friend bool operator==(const ArtifactError&, const ArtifactError&) = default;

private:
    ArtifactError(Kind kind, std::string a, std::string b)
        : m_kind(kind), m_a(std::move(a)), m_b(std::move(b)) {}
    Kind m_kind;
    std::string m_a;
    std::string m_b;
};

using NamedArguments = std::map<std::string, std::string>;

/// The template with every "${args.KEY}" replaced by the value of KEY; the first placeholder
/// without a value (or an unterminated "${") fails.
[[nodiscard]] std::expected<std::string, ArtifactError>
render_artifact_template(std::string_view template_text, const NamedArguments& arguments);

/// `root` joined with `path` when `path` is relative and has no ".." (text only, no links).
[[nodiscard]] std::expected<std::filesystem::path, ArtifactError>
resolve_artifact_path(std::string_view path, const std::filesystem::path& root);

} // namespace qorva_skills
