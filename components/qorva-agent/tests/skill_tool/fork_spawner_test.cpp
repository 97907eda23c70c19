// The spawner as the Skill tool's fork runner: the task and the skill's overrides reach the
// spawner's one entry point, and its answer is the outcome.

#include <qorva_agent/skill_tool/fork_spawner.hpp>

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace {
namespace fork_spawner_test {

namespace qst = qorva_agent::skill_tool;
using qorva_tools::delegate::SpawnOptions;
using qorva_tools::delegate::SubAgentRequest;
using qorva_tools::delegate::SubAgentResult;

// Implements the delegate Spawner interface that the slot hands to the runner. `spawn` is const
// there, so the members it records into have to be mutable.
class RecordingSpawner final : public qorva_tools::delegate::Spawner {
public:
    mutable std::mutex mutex;
    mutable std::vector<std::pair<SubAgentRequest, SpawnOptions>> calls;
    // The runner passes on only part of this: the second field comes back as the outcome's text
    // and the last flag as its `is_error`.
    SubAgentResult answer{"review", "looks fine", 3, 2, 0, 0, 1, false};

    SubAgentResult spawn(const SubAgentRequest& request, const SpawnOptions& options,
                         const qorva_runtime::CancelToken&) const override {
        std::lock_guard lock(mutex);
        calls.emplace_back(request, options);
        return answer;
    }
};

TEST(SpawnerForkRunner, TheTaskAndOverridesReachTheSpawnerAndItsAnswerComesBack) {
    // The runner is built over the slot, not over a spawner, so one set later is used by the next
    // call. Calling first with the slot still empty shows that this gives an error outcome, not an
    // exception.
    auto slot = std::make_shared<qorva_agent::agents::SpawnerSlot>();
    qst::SpawnerForkRunner runner(slot);
    const SubAgentRequest task{"review", "Review main.cpp.", std::nullopt, 10, 16384};
    const qst::SkillForkSpawner::Overrides overrides{{"Read", "Grep"}, std::string("small"), std::string("high")};

    const auto before = runner.run_sub_agent(task, overrides, qorva_runtime::CancelToken::never());
    EXPECT_TRUE(before.is_error);
    EXPECT_EQ(before.text, "no AgentSpawner is wired for fork skills");

    auto spawner = std::make_shared<RecordingSpawner>();
    slot->set(spawner);
    const auto done = runner.run_sub_agent(task, overrides, qorva_runtime::CancelToken::never());
    EXPECT_FALSE(done.is_error);
    EXPECT_EQ(done.text, "looks fine");
    // An ASSERT, because the lines below index into `calls`. The count of one also shows that the
    // run before `set` was not queued and replayed.
    ASSERT_EQ(spawner->calls.size(), 1U);
    EXPECT_EQ(spawner->calls[0].first, task);
    EXPECT_EQ(spawner->calls[0].second, (SpawnOptions{{"Read", "Grep"}, std::string("small"), std::string("high")}));

    spawner->answer = {"review", "Sub-agent error: boom", 0, 0, 0, 0, 0, true};
    // Empty overrides must arrive as default `SpawnOptions`, with nothing carried over from the
    // previous call.
    const auto failed = runner.run_sub_agent(task, {}, qorva_runtime::CancelToken::never());
    EXPECT_TRUE(failed.is_error);
    EXPECT_EQ(failed.text, "Sub-agent error: boom");
    EXPECT_EQ(spawner->calls[1].second, SpawnOptions{});
}

} // namespace fork_spawner_test
} // namespace
