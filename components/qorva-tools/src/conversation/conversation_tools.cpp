/*
 * Registers how to build the conversation, memory and repository-map tools, one factory per
 * ToolKind. No tool is constructed during registration; each factory makes a fresh one from the
 * ToolBuildContext it is handed. The memory tools take the context's memory or a null one, and the
 * messaging tool starts with a transport that refuses each send.
 */
#include <qorva_tools/conversation/conversation_tools.hpp>

#include <qorva_memory/memory.hpp>
#include <qorva_tools/conversation/ask_user_question.hpp>
#include <qorva_tools/memory/assert_fact.hpp>
#include <qorva_tools/conversation/clarify.hpp>
#include <qorva_tools/memory/record_episode.hpp>
#include <qorva_tools/files/repomap.hpp>
#include <qorva_tools/conversation/send_message.hpp>
#include <qorva_tools/memory/session_search.hpp>
#include <qorva_tools/conversation/todo.hpp>

namespace qorva_tools {
namespace {

// Gives the memory tools a non-null pointer in either case, so a context without memory still
// yields buildable tools. The NullMemory is made anew on each call and not shared between tools.
std::shared_ptr<const qorva_memory::Memory> memory_of(const ToolBuildContext& context) {
    if (context.memory) return context.memory;
    return std::make_shared<qorva_memory::NullMemory>();
}

} // namespace

void set_conversation_tool_factories(ToolFactories& factories,
                                     std::shared_ptr<const PathGuard> guard) {
    factories
        .set(ToolKind::Clarify,
             [](const ToolBuildContext&) { return std::make_unique<clarify::ClarifyTool>(); })
        .set(ToolKind::AskUserQuestion,
             [](const ToolBuildContext&) {
                 return std::make_unique<ask_user_question::AskUserQuestionTool>();
             })
        .set(ToolKind::Todo,
             [](const ToolBuildContext&) {
                 return std::make_unique<todo::TodoTool>(std::make_shared<todo::TodoStore>());
             })
        .set(ToolKind::SendMessage,
             [](const ToolBuildContext&) {
                 return std::make_unique<send_message::SendMessageTool>(
                     std::make_shared<send_message::NullMessageTransport>());
             })
        .set(ToolKind::SessionSearch,
             [](const ToolBuildContext& context) {
                 return std::make_unique<session_search::SessionSearchTool>(memory_of(context));
             })
        .set(ToolKind::RecordEpisode,
             [](const ToolBuildContext& context) {
                 return std::make_unique<record_episode::RecordEpisodeTool>(memory_of(context));
             })
        .set(ToolKind::AssertFact,
             [](const ToolBuildContext& context) {
                 return std::make_unique<assert_fact::AssertFactTool>(memory_of(context));
             })
        .set(ToolKind::RepoMap, [guard](const ToolBuildContext& context) {
            // The captured shared_ptr keeps the guard alive as long as the factory, and each
            // RepoMapTool gets that same guard.
            return std::make_unique<repomap::RepoMapTool>(context.project_root, guard);
        });
}

} // namespace qorva_tools
