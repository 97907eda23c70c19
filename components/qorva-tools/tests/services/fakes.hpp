/*
 * Lets the service tests run without a network. A tool calls send or dispatch on its fake, which
 * passes the request to the shared record method; that stores a copy and returns the answer fixed
 * at construction. The test then reads the list back through requests(). The cancel token is
 * ignored, so cancellation cannot be tested with these fakes.
 */
#pragma once
// Backends that record what the service tools hand them and answer from a script.

#include <mutex>
#include <qorva_tools/services/discord_tool.hpp>
#include <qorva_tools/services/github_tool.hpp>
#include <qorva_tools/services/gitlab_tool.hpp>
#include <qorva_tools/services/linear_tool.hpp>
#include <qorva_tools/services/notion_tool.hpp>
#include <vector>

namespace qorva_tools::services::testing {

template <class Interface, class Request, class Outcome>
class Recording : public Interface {
public:
    explicit Recording(Outcome answer) : m_answer(std::move(answer)) {}
    // Returns a copy made under the lock, so a reference into the result must not outlive the
    // statement unless the copy is stored first.
    std::vector<Request> requests() const {
        const std::lock_guard lock(m_mutex);
        return m_requests;
    }

protected:
    // Const because the backend interfaces' methods are const, which is why the mutex and the list
    // are mutable.
    Outcome record(const Request& request) const {
        const std::lock_guard lock(m_mutex);
        m_requests.push_back(request);
        return m_answer;
    }

private:
    mutable std::mutex m_mutex;
    mutable std::vector<Request> m_requests;
    Outcome m_answer;
};

struct FakeGitHub final : Recording<GitHubBackend, GitHubRequest, GitHubOutcome> {
    using Recording::Recording;
    GitHubOutcome send(const GitHubRequest& r, const qorva_runtime::CancelToken&) const override {
        return record(r);
    }
};
struct FakeNotion final : Recording<NotionBackend, NotionRequest, NotionOutcome> {
    using Recording::Recording;
    NotionOutcome send(const NotionRequest& r, const qorva_runtime::CancelToken&) const override {
        return record(r);
    }
};
struct FakeLinear final : Recording<LinearBackend, LinearRequest, LinearOutcome> {
    using Recording::Recording;
    LinearOutcome send(const LinearRequest& r, const qorva_runtime::CancelToken&) const override {
        return record(r);
    }
};
struct FakeGitLab final : Recording<GitLabBackend, GitLabRequest, GitLabOutcome> {
    using Recording::Recording;
    GitLabOutcome send(const GitLabRequest& r, const qorva_runtime::CancelToken&) const override {
        return record(r);
    }
};
// Records the parsed arguments rather than an HTTP request, so Discord tests cannot check URLs or
// headers.
struct FakeDiscord final : Recording<DiscordBackend, DiscordArgs, DiscordOutcome> {
    using Recording::Recording;
    DiscordOutcome dispatch(const DiscordArgs& a, const qorva_runtime::CancelToken&) const override {
        return record(a);
    }
};

} // namespace qorva_tools::services::testing
