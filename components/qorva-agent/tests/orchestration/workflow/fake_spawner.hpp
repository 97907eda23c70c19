/*
 * Stands in for the backend that runs sub-agents, so that workflow tests can control the answers
 * and inspect what was asked. Each of the three dispatch methods passes its requests through
 * record and then answer, which prefers a scripted result and otherwise calls the fallback. One
 * mutex guards the script, the logs and the in-flight counters, so dispatches may come from
 * several threads. The public hooks are read without that lock and should be set before a run
 * starts.
 */
#pragma once
// A scripted spawner for workflow runs: records every request it is given and answers each from
// a script keyed by the request's name (the default answer echoes "ok <name>").

#include <qorva_agent/orchestration/workflow/run.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace qorva_agent_test {

using qorva_agent::orchestration::workflow::SubAgentRequest;
using qorva_agent::orchestration::workflow::SubAgentResult;

struct RecordedCall {
    std::string via; ///< "one", "parallel" or the fleet group name
    SubAgentRequest request;
};

class ScriptedSpawner final : public qorva_agent::orchestration::workflow::WorkflowSpawner {
public:
    /// Answers queued for `name`, used one per dispatch; when they run out, `fallback` answers.
    void script(const std::string& name, std::vector<SubAgentResult> answers) {
        std::lock_guard lock(m_mutex);
        for (auto& a : answers) {
            // An unnamed answer takes the name it is scripted under, which is what lets the
            // helpers at the end leave the name empty. A name already set is kept, so a test can
            // return a mismatched one.
            if (a.name.empty()) a.name = name;
            m_script[name].push_back(std::move(a));
        }
    }
    // Must hold a callable, since calling an empty std::function throws. It runs without the mutex
    // held, so a replacement may use calls() or names().
    std::function<SubAgentResult(const SubAgentRequest&)> fallback = [](const SubAgentRequest& r) {
        return SubAgentResult{r.name, "ok " + r.name, {}, 1, false};
    };
    /// Replaces what the fleet returns for a whole dispatch.
    std::function<std::vector<SubAgentResult>(std::vector<SubAgentResult>)> fleet_filter;
    /// Called inside every dispatch while it counts as in flight.
    std::function<void()> during;

    SubAgentResult spawn_sub_agent(SubAgentRequest request, const qorva_runtime::CancelToken&) override {
        record("one", request);
        return answer(request);
    }
    // Handles the requests one after another on the calling thread and returns results in request
    // order. One call here therefore never raises the in-flight peak above 1 by itself.
    std::vector<SubAgentResult> spawn_parallel(std::vector<SubAgentRequest> requests,
                                               const qorva_runtime::CancelToken&) override {
        std::vector<SubAgentResult> out;
        for (auto& r : requests) {
            record("parallel", r);
            out.push_back(answer(r));
        }
        return out;
    }
    // Records the group name as `via`. Without a filter the results come back reversed, so
    // requests a, b, c give c, b, a, and a caller has to match them by name and not by position.
    std::vector<SubAgentResult> dispatch_fleet(std::string group, std::vector<SubAgentRequest> requests,
                                               const qorva_runtime::CancelToken&) override {
        std::vector<SubAgentResult> out;
        for (auto& r : requests) {
            record(group, r);
            out.push_back(answer(r));
        }
        // Above 100 requests the whole dispatch yields one failed result named "fleet": 101
        // requests give 1 result. By then the loop has recorded each request and used up its
        // scripted answers.
        if (requests.size() > 100) {
            return {SubAgentResult{"fleet", "Fleet dispatch failed: fleet topology supports at most 100 agents; requested " +
                                                 std::to_string(requests.size()),
                                   {}, 0, true}};
        }
        // The filter gets the answers in request order and its return value is final, so it can
        // drop, repeat or rename results without the reversal below.
        if (fleet_filter) return fleet_filter(std::move(out));
        std::reverse(out.begin(), out.end()); // the fleet answers in an order of its own
        return out;
    }

    void emit_errored(std::string_view agent, std::string_view error) override {
        std::lock_guard lock(m_mutex);
        // Kept as one "agent: error" string, so a test can compare a whole entry.
        m_errored.emplace_back(std::string(agent) + ": " + std::string(error));
    }
    std::vector<std::string> errored() const {
        std::lock_guard lock(m_mutex);
        return m_errored;
    }

    std::vector<RecordedCall> calls() const {
        std::lock_guard lock(m_mutex);
        // Returns a copy made under the lock, so the caller can go through it while dispatches
        // continue.
        return m_calls;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        // The lock is taken inside calls(). Taking it here as well would lock a non-recursive
        // mutex twice on one thread.
        for (const auto& c : calls()) out.push_back(c.request.name);
        return out;
    }
    std::size_t max_in_flight() const {
        std::lock_guard lock(m_mutex);
        return m_max_in_flight;
    }

private:
    void record(const std::string& via, const SubAgentRequest& request) {
        std::lock_guard lock(m_mutex);
        // Logged before the answer is worked out, so a request shows up in calls() even while its
        // dispatch is held in `during`.
        m_calls.push_back(RecordedCall{via, request});
    }
    SubAgentResult answer(const SubAgentRequest& request) {
        {
            std::lock_guard lock(m_mutex);
            ++m_in_flight;
            // Keeps the highest number of dispatches that were inside `during` at the same time.
            m_max_in_flight = std::max(m_max_in_flight, m_in_flight);
        }
        // Runs with the mutex released, so it can block until other dispatches arrive. Holding the
        // lock here would keep them from being counted.
        if (during) during();
        SubAgentResult result;
        bool scripted = false;
        {
            std::lock_guard lock(m_mutex);
            --m_in_flight;
            // The script is consulted after `during`, so overlapping requests with the same name
            // take their answers in the order they leave it.
            auto found = m_script.find(request.name);
            if (found != m_script.end() && !found->second.empty()) {
                result = std::move(found->second.front());
                found->second.pop_front();
                scripted = true;
            }
        }
        // The lock is already released here, and the dispatch no longer counts as in flight while
        // the fallback runs.
        return scripted ? result : fallback(request);
    }

    mutable std::mutex m_mutex;
    std::map<std::string, std::deque<SubAgentResult>> m_script;
    std::vector<RecordedCall> m_calls;
    std::vector<std::string> m_errored;
    std::size_t m_in_flight = 0;
    std::size_t m_max_in_flight = 0;
};

// Both helpers leave the name empty for script() to fill in. A failure sets the last flag and
// reports 0 turns, whereas an answer reports 1 unless told otherwise.
inline SubAgentResult agent_answer(std::string text, std::uint64_t turns = 1) { return SubAgentResult{"", std::move(text), {}, turns, false}; }
inline SubAgentResult agent_failure(std::string text) { return SubAgentResult{"", std::move(text), {}, 0, true}; }

} // namespace qorva_agent_test
