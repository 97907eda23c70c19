#pragma once
// Registration of the file tools: one call gives a `ToolFactories` the factories of `Read`,
// `Write`, `Edit`, `Glob`, `Grep` and `Git`, all sharing one path guard.
//
//     auto guard = std::make_shared<const qorva_tools::PathGuard>(qorva_tools::PathGuardOptions{
//         .denied_files = qorva_tools::credential_files(config.storage.credentials)});
//     qorva_tools::ToolFactories factories;
//     qorva_tools::set_file_tool_factories(factories, guard);
//     // Read, Write and Edit take the registry's file-state handle from the build context.

#include <qorva_tools/framework/path_guard.hpp>
#include <qorva_tools/framework/tool_sets.hpp>

#include <memory>

namespace qorva_tools {

/// Sets the factories of the six file tools; a null `guard` means the default guard.
void set_file_tool_factories(ToolFactories& factories, std::shared_ptr<const PathGuard> guard);

} // namespace qorva_tools
