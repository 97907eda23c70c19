#pragma once
// `pdf_extract`: the model reads the plain text of a PDF on the local disk, whole or a range of
// pages.
//
//     qorva_tools::pdf::PdfExtractTool tool(guard);
//     tool.execute({{"file_path", "/docs/report.pdf"}, {"start_page", 2}, {"end_page", 3}});
//     // {"text of page 2\ntext of page 3", false}
//
// Pages are 1-based and inclusive; an end beyond the last page is not an error. The text of
// each page is poppler's plain text in reading order, the pages joined by one line feed, in both
// modes. A document encrypted with an empty user password is opened like any other. At most
// 50000 bytes of text come back, cut on a character boundary and marked.
//
// poppler is reached through the small module qorva-pdf-poppler (its C face), opened with
// dlopen at the first call from <program dir>/../lib/quorvel-core/; without it, or without
// poppler itself, the call fails with a text naming the Debian package.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <qorva_tools/framework/catalog_tool.hpp>
#include <qorva_tools/framework/path_guard.hpp>
#include <nlohmann/json.hpp>
#include <string>

namespace qorva_tools::pdf {

/// The most bytes of extracted text one call returns.
inline constexpr std::size_t max_text_bytes = 50000;

/// `text` when it has at most 50000 bytes; else its longest prefix of at most 50000 bytes that
/// ends on a character boundary and "\n\n... [PDF text truncated]".
[[nodiscard]] std::string limit_pdf_text(std::string text);

/// Where the poppler module is opened from: lib/quorvel-core/libqorva-pdf-poppler.so beside the
/// running program's directory.
[[nodiscard]] std::filesystem::path pdf_module_path();

class PdfExtractTool final : public CatalogTool {
public:
    /// A null `guard` means the default guard.
    explicit PdfExtractTool(std::shared_ptr<const PathGuard> guard = nullptr);

    [[nodiscard]] nlohmann::json input_schema() const override;
    [[nodiscard]] ToolOutput execute(nlohmann::json input) const override;
    /// "Extract text from {file_path}", with " (pages {start}-end)" or " (pages {start}-{end})"
    /// when a start page is given.
    [[nodiscard]] std::string tool_call_summary(const nlohmann::json& input) const override;

private:
    std::shared_ptr<const PathGuard> m_guard;
};

} // namespace qorva_tools::pdf
