// The paraphrase request against a fake provider: what is asked, and each way it can end.
#include <qorva_evolve/mutate/online.hpp>
#include <qorva_evolve/mutate/paraphrase.hpp>

#include <gtest/gtest.h>

#include <mutex>

namespace {

namespace qp = qorva_providers;

// Replays a fixed list of events, or refuses to open, and keeps the request it was given so that a
// test can inspect it after the call. A later call overwrites the kept request.
class FakeProvider final : public qp::LlmProvider {
public:
    explicit FakeProvider(std::vector<qp::StreamEvent> events, bool fail_to_open = false)
        : m_events(std::move(events)), m_fail(fail_to_open) {}

    [[nodiscard]] std::expected<qp::EventStream, qp::ProviderError>
    stream(const qp::ChatRequest& request, const qorva_runtime::CancelToken&) const override {
        {
            // The request is stored before the failure check, so a refused open leaves it readable
            // too. The inner scope releases the lock as soon as the copy is made.
            std::lock_guard lock(m_mutex);
            m_request = request;
        }
        if (m_fail) return std::unexpected(qp::ProviderError::connection("refused"));
        return qp::EventStream::from_events(m_events);
    }
    [[nodiscard]] std::string name() const override { return "fake"; }
    [[nodiscard]] qp::ChatRequest request() const {
        std::lock_guard lock(m_mutex);
        return m_request;
    }

private:
    std::vector<qp::StreamEvent> m_events;
    bool m_fail;
    // Both members are mutable because stream() is const yet has to record what it was asked.
    mutable std::mutex m_mutex;
    mutable qp::ChatRequest m_request;
};

TEST(LlmParaphrase, AsksOnceWithTheSystemPromptAndOneUserMessage) {
    // The deltas join to "  Be kind. \n", and only the outer whitespace goes. Trimming each piece
    // before joining would lose the inner space and give "Bekind.".
    auto provider = std::make_shared<FakeProvider>(
        std::vector<qp::StreamEvent>{qp::TextDelta{"  Be "}, qp::TextDelta{"kind. \n"}, qp::Done{}});
    // The trailing 77 is the token limit that must come back as max_tokens in the recorded
    // request.
    const auto text = qorva_evolve::llm_paraphrase({provider, "m-1", "rephrase", std::chrono::seconds(5), 77},
                                                   "Be nice.", qorva_runtime::CancelToken::never());
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text, "Be kind.");
    const auto request = provider->request();
    EXPECT_EQ(request.model, "m-1");
    EXPECT_EQ(request.system, "rephrase");
    EXPECT_EQ(request.max_tokens, 77u);
    ASSERT_EQ(request.messages.size(), 1u);
    EXPECT_EQ(request.messages[0].role, qorva_types::Role::User);
    EXPECT_TRUE(request.tools.empty());
}

TEST(LlmParaphrase, EachFailureHasItsText) {
    struct Case {
        const char* name;
        std::vector<qp::StreamEvent> events;
        bool fail_to_open;
        std::string error;
    };
    // Text that arrived before a failure is never handed out: "x" before the error event and
    // "half" without an end both give an error. An answer of whitespace alone counts as empty,
    // although its stream ended properly.
    const std::vector<Case> cases = {
        {"error event", {qp::TextDelta{"x"}, qp::ErrorEvent{"overloaded"}}, false,
         "provider returned an error event: overloaded"},
        {"blank answer", {qp::TextDelta{" \n\t"}, qp::Done{}}, false,
         "provider returned an empty paraphrase"},
        {"no end", {qp::TextDelta{"half"}}, false, "stream ended before any Done/Error event"},
        {"open fails", {}, true, "provider error: "},
    };
    for (const auto& c : cases) {
        auto provider = std::make_shared<FakeProvider>(c.events, c.fail_to_open);
        const auto text = qorva_evolve::llm_paraphrase({provider, "m", "s"}, "in",
                                                       qorva_runtime::CancelToken::never());
        ASSERT_FALSE(text.has_value()) << c.name;
        // For a refused open only the prefix and the provider's word "refused" are fixed, and the
        // wording between them is left free. The other cases compare the whole text.
        if (c.fail_to_open)
            EXPECT_TRUE(text.error().starts_with(c.error) && text.error().find("refused") != std::string::npos)
                << c.name << ": " << text.error();
        else
            EXPECT_EQ(text.error(), c.error) << c.name;
    }
    // A null provider comes back as an ordinary error value, with the same prefix as a failed
    // open.
    const auto none = qorva_evolve::llm_paraphrase({nullptr, "m", "s"}, "in",
                                                   qorva_runtime::CancelToken::never());
    EXPECT_EQ(none.error(), "provider error: no provider");
}

TEST(SessionScore, IsTheShareOfTurnsThatCalledATool) {
    // The turns come first and those with a tool call second, so 4 and 1 give 0.25. Zero turns
    // must give 0.0, where a plain division would give NaN.
    EXPECT_EQ(qorva_evolve::session_score(0, 0), 0.0);
    EXPECT_EQ(qorva_evolve::session_score(4, 1), 0.25);
    EXPECT_EQ(qorva_evolve::session_score(6, 6), 1.0);
}

} // namespace
