#pragma once
// Registration of the conversation, memory and repository-map tools: one call gives a
// `ToolFactories` the factories of `clarify`, `AskUserQuestion`, `todo`, `send_message`,
// `session_search`, `record_episode`, `assert_fact` and `RepoMap`.
//
//     qorva_tools::set_conversation_tool_factories(factories, guard);
//     // each registry build gets a fresh, empty to-do list; the memory tools take the build
//     // context's memory handle, RepoMap its project root
//
// `send_message` starts with a `NullMessageTransport`; the bootstrap replaces the tool once a
// chat channel transport exists. Without a memory handle in the build context the memory tools
// work on a `NullMemory`.

#include <qorva_tools/framework/path_guard.hpp>
#include <qorva_tools/framework/tool_sets.hpp>

#include <memory>

namespace qorva_tools {

/// Sets the eight factories; a null `guard` means the default guard (RepoMap's `first:` lines).
void set_conversation_tool_factories(ToolFactories& factories,
                                     std::shared_ptr<const PathGuard> guard);

} // namespace qorva_tools
