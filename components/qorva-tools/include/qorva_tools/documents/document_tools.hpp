#pragma once
// Registration of the document tools: one call gives a `ToolFactories` the factories of
// `Jsonl` (built with `jsonl_limits`), `pdf_extract`, `email_parse`, `Archive` and
// `markdown_table`, the path-taking ones sharing one path guard.
//
//     qorva_tools::set_file_tool_factories(factories, guard);
//     qorva_tools::set_document_tool_factories(factories, guard);

#include <memory>
#include <qorva_tools/framework/path_guard.hpp>
#include <qorva_tools/framework/tool_sets.hpp>

namespace qorva_tools {

/// Sets the factories of the five document tools; a null `guard` means the default guard.
void set_document_tool_factories(ToolFactories& factories, std::shared_ptr<const PathGuard> guard);

} // namespace qorva_tools
