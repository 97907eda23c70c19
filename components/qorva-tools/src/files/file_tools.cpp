/*
 * Registers one builder for each of the six file tool kinds, all holding the same path guard. Each
 * builder runs later, when a tool is made from a build context.
 */
#include <qorva_tools/files/file_tools.hpp>

#include <qorva_tools/files/edit_tool.hpp>
#include <qorva_tools/files/git_tool.hpp>
#include <qorva_tools/files/glob_tool.hpp>
#include <qorva_tools/files/grep_tool.hpp>
#include <qorva_tools/files/read_tool.hpp>
#include <qorva_tools/files/write_tool.hpp>

namespace qorva_tools {

// The lambdas capture the shared pointer by value, so the guard lives as long as the registered
// builders do.
void set_file_tool_factories(ToolFactories& factories, std::shared_ptr<const PathGuard> guard) {
    factories
        .set(ToolKind::Read,
             [guard](const ToolBuildContext& context) {
                 // Read, Write and Edit take the context's `file_state`; tools built from one
                 // context thus get the same state.
                 return std::make_unique<read::ReadTool>(context.file_state, guard);
             })
        .set(ToolKind::Write,
             [guard](const ToolBuildContext& context) {
                 return std::make_unique<write::WriteTool>(context.file_state, guard);
             })
        .set(ToolKind::Edit,
             [guard](const ToolBuildContext& context) {
                 return std::make_unique<edit::EditTool>(context.file_state, guard);
             })
        .set(ToolKind::Glob,
             [guard](const ToolBuildContext&) { return std::make_unique<glob::GlobTool>(guard); })
        .set(ToolKind::Grep,
             [guard](const ToolBuildContext&) { return std::make_unique<grep::GrepTool>(guard); })
        .set(ToolKind::Git,
             [guard](const ToolBuildContext&) {
                 // The empty sources get their defaults in `run_git`. With no workspace set, the
                 // constructor also records where the current directory's ".git" leads.
                 return std::make_unique<git::GitTool>(
                     git::GitSources{.select_backend = {}, .parent_env = {}, .workspace = {}, .guard = guard});
             });
}

} // namespace qorva_tools
