/*
 * Registers the factories that build the document tools, one lambda for each tool kind. The
 * lambdas that need the path guard capture the shared pointer by value, so a stored factory keeps
 * the guard alive after registration returns.
 */
#include <qorva_tools/documents/archive_tool.hpp>
#include <qorva_tools/documents/document_tools.hpp>
#include <qorva_tools/documents/email_parse_tool.hpp>
#include <qorva_tools/documents/jsonl_tool.hpp>
#include <qorva_tools/documents/markdown_tool.hpp>
#include <qorva_tools/documents/pdf_tool.hpp>

namespace qorva_tools {

void set_document_tool_factories(ToolFactories& factories, std::shared_ptr<const PathGuard> guard) {
    factories
        .set(ToolKind::Jsonl,
             [guard](const ToolBuildContext&) {
                 // The limits are passed by position, so the order in jsonl_limits has to match
                 // the constructor's parameters.
                 return std::make_unique<jsonl::JsonlTool>(jsonl_limits[0], jsonl_limits[1],
                                                           jsonl_limits[2], guard);
             })
        .set(ToolKind::PdfExtract,
             [guard](const ToolBuildContext&) {
                 return std::make_unique<pdf::PdfExtractTool>(guard);
             })
        .set(ToolKind::EmailParse,
             [guard](const ToolBuildContext&) {
                 return std::make_unique<email::EmailParseTool>(guard);
             })
        .set(ToolKind::Archive,
             [guard](const ToolBuildContext&) {
                 return std::make_unique<archive::ArchiveTool>(guard);
             })
        .set(ToolKind::MarkdownTable, [](const ToolBuildContext&) {
            // This factory captures nothing, because the Markdown table tool is built without a
            // path guard.
            return std::make_unique<markdown::MarkdownTableTool>();
        });
}

} // namespace qorva_tools
