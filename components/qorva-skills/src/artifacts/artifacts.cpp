/*
 * Fills "${args.NAME}" placeholders in artifact text and joins artifact paths onto a skill's root,
 * refusing those that could climb out of it. Both functions work on their inputs alone, without
 * touching the file system, and return failures as ArtifactError values whose two strings
 * display() words according to the kind.
 */
#include <qorva_skills/artifacts/artifacts.hpp>

#include <fmt/format.h>

namespace qorva_skills {

ArtifactError ArtifactError::missing_arg(std::string name) {
    return {Kind::MissingArg, std::move(name), {}};
}
ArtifactError ArtifactError::outside_root(std::string path, std::string resolved) {
    return {Kind::OutsideRoot, std::move(path), std::move(resolved)};
}
ArtifactError ArtifactError::io(std::string path, std::string error_text) {
    return {Kind::Io, std::move(path), std::move(error_text)};
}

std::string ArtifactError::display() const {
    switch (m_kind) {
    // Doubled braces are fmt escapes: with "args.x" stored, this prints "${args.x}".
    case Kind::MissingArg: return fmt::format("missing arg for placeholder ${{{}}}", m_a);
    case Kind::OutsideRoot:
        return fmt::format("artifact path '{}' resolves outside skill root: {}", m_a, m_b);
    case Kind::Io: return fmt::format("io error writing artifact {}: {}", m_a, m_b);
    }
    return {};
}

// Copies literal text and values left to right; an error discards the partial output. Inserted
// values are not scanned again, so a "${" inside one stays literal.
std::expected<std::string, ArtifactError>
render_artifact_template(std::string_view text, const NamedArguments& arguments) {
    std::string out;
    out.reserve(text.size());
    while (true) {
        const std::size_t open = text.find("${");
        if (open == std::string_view::npos) {
            out += text;
            return out;
        }
        out += text.substr(0, open);
        const std::size_t close = text.find('}', open + 2);
        if (close == std::string_view::npos)
            return std::unexpected(ArtifactError::missing_arg("unterminated ${{ in template"));
        // For "a${args.x}b", open is 1 and close is 9, giving the six characters "args.x"; the
        // lookup key is then "x".
        const std::string_view content = text.substr(open + 2, close - open - 2);
        if (!content.starts_with("args."))
            return std::unexpected(ArtifactError::missing_arg(std::string(content)));
        const auto value = arguments.find(std::string(content.substr(5)));
        if (value == arguments.end())
            return std::unexpected(ArtifactError::missing_arg(std::string(content)));
        out += value->second;
        text.remove_prefix(close + 1);
    }
}

std::expected<std::filesystem::path, ArtifactError>
resolve_artifact_path(std::string_view path, const std::filesystem::path& root) {
    const std::filesystem::path relative(path);
    // An absolute right-hand side replaces root here, so the checks below must pass before this is
    // returned.
    const std::filesystem::path joined = root / relative;
    auto outside = [&] {
        return std::unexpected(ArtifactError::outside_root(std::string(path), joined.string()));
    };
    if (relative.is_absolute() || relative.has_root_directory() || relative.has_root_name())
        return outside();
    for (const auto& component : relative) {
        // Refuses every "..", even in "a/../b", which would stay inside root.
        if (component == "..") return outside();
    }
    return joined;
}

} // namespace qorva_skills
