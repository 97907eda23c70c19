// The write-verification hook in a real tool phase: a Write whose file is changed on disk right
// after it was written leaves the corrective message for the turn loop.

#include "orchestration/fakes.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <qorva_agent/engine/engine.hpp>
#include <qorva_agent/orchestration/turn_node_executor.hpp>
#include <qorva_testkit/temp.hpp>

namespace {

namespace qe = qorva_agent::engine;
namespace qo = qorva_agent::orchestration;
using qorva_agent_test::call;
using qorva_agent_test::FakeTool;
using qorva_json::Value;
using qorva_types::Message;
using qorva_types::Role;

// The stream is closed when this returns, so the text is on disk before the fake tool reports
// success and the hook reads it back. Binary mode keeps "\n" as one byte on every platform, and
// truncation makes a second call replace the first text instead of adding to it.
void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

TEST(VerifyWritePhase, AFileChangedAfterTheWriteGetsTheCorrectiveMessage) {
    qorva_testkit::TempDir dir;
    const std::string kept = dir.file("kept.txt").string();
    const std::string changed = dir.file("changed.txt").string();

    // Writes what it was asked to; a formatter then rewrites "changed.txt" behind its back.
    auto write = std::make_shared<FakeTool>(
        "Write", [&](const Value& input, const qorva_tools::ToolContext&) {
            const auto path = input.at("file_path").get<std::string>();
            write_file(path, input.at("content").get<std::string>());
            // This second write happens inside the tool call, so the file already differs when the
            // post-tool hook runs. For the call "c2" the input says "raw\n" while the disk holds
            // "formatted\n"; "kept.txt" still holds "same\n".
            if (path == changed) write_file(path, "formatted\n");
            return qorva_tools::ToolOutput{"Wrote " + path, false};
        });

    qorva_runtime::Runtime runtime;
    qe::ToolPhaseContext context;
    context.registry = qorva_agent_test::registry_of({write});
    context.approval_settings = std::make_shared<qe::ApprovalSettings>();
    // Lets both Write calls run without an approval prompt, which nothing in this test would
    // answer.
    context.approval_settings->terminal.auto_approve = true;
    context.cancel = qorva_runtime::CancelToken();
    context.compaction_mode = qorva_config::CompactionMode::Off;

    qe::ToolPhaseCalls phase;
    phase.calls = {call("c1", "Write", Value{{"file_path", kept}, {"content", "same\n"}}),
                   call("c2", "Write", Value{{"file_path", changed}, {"content", "raw\n"}})};
    phase.hooks = std::make_shared<qe::HookSet>();
    // The hook travels with the calls of the phase, not with the context the runner is made from.
    phase.hooks->hooks.push_back(std::make_shared<qe::VerifyWriteHook>());

    qo::TurnNodeExecutorFactory factory(runtime);
    auto runner = factory.make(context);
    const auto outcome = runner->run_node_tools(phase);
    ASSERT_TRUE(outcome);

    const auto& results = std::get<qe::ToolPhaseResults>(*outcome);
    // Effects line up with the calls by index, and a call the hook had nothing to say about still
    // has an entry with an empty list. The size has to be asserted before the entries are indexed.
    ASSERT_EQ(results.hook_effects.size(), 2U);
    EXPECT_EQ(results.hook_effects[0].inject, std::vector<Message>{});
    EXPECT_EQ(results.hook_effects[1].inject,
              std::vector<Message>{Message::text(
                  Role::User, "[verification] Write on `" + changed +
                                  "` did not produce the expected content on disk. Re-read the "
                                  "file and reconcile before continuing.")});
    // The tool's own result is left as it was.
    EXPECT_EQ(results.results[1].block,
              (qorva_types::ToolResultBlock{"c2", "Wrote " + changed, false}));
}

} // namespace
