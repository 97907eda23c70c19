// The paraphrase request of the prompt evolution.
#include <qorva_evolve/mutate/paraphrase.hpp>

#include "mutate/deadline.hpp"

#include <fmt/format.h>
#include <qorva_base/text.hpp>
#include <qorva_types/message.hpp>

namespace qorva_evolve {

namespace {

// Whole seconds are shown as seconds, anything else as milliseconds: 20000 gives "20s", 1500 gives
// "1500ms".
std::string short_seconds(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return fmt::format("{}s", limit.count() / 1000);
    return fmt::format("{}ms", limit.count());
}

} // namespace

std::expected<std::string, std::string> llm_paraphrase(const ParaphraseSettings& settings,
                                                       std::string_view input,
                                                       const qorva_runtime::CancelToken& cancel) {
    if (!settings.provider) return std::unexpected(std::string("provider error: no provider"));
    qorva_providers::ChatRequest request;
    request.model = settings.model;
    request.system = settings.system_prompt;
    request.messages.push_back(
        qorva_types::Message::text(qorva_types::Role::User, std::string(input)));
    request.max_tokens = settings.max_tokens;

    // Opened under the caller's token, because the timeout starts only once the stream is open;
    // until then only the caller can end the wait.
    auto stream = settings.provider->stream(request, cancel);
    if (!stream) return std::unexpected("provider error: " + stream.error().display());

    // A child token lets the timeout stop the reading below without cancelling the token the
    // caller passed in.
    const qorva_runtime::CancelToken token = cancel.child();
    const detail::Deadline deadline(token, settings.timeout);
    std::string text;
    // Deltas are joined in arrival order until a Done or ErrorEvent returns from inside the loop;
    // other events are passed over. Leaving the loop normally means the stream gave no further
    // event.
    while (auto event = stream->next(token)) {
        if (const auto* delta = std::get_if<qorva_providers::TextDelta>(&*event)) {
            text += delta->text;
        } else if (const auto* error = std::get_if<qorva_providers::ErrorEvent>(&*event)) {
            stream->close();
            return std::unexpected("provider returned an error event: " + error->message);
        } else if (const auto* done = std::get_if<qorva_providers::Done>(&*event)) {
            stream->close();
            // The request is paid for, even when its text is of no use.
            if (settings.billed) settings.billed(done->usage);
            // Trimmed first, so an answer of nothing but whitespace counts as empty.
            std::string trimmed(qorva_base::trim(text));
            if (trimmed.empty())
                return std::unexpected(std::string("provider returned an empty paraphrase"));
            return trimmed;
        }
    }
    stream->close();
    // Separates the timeout from a cancelled caller or a stream that simply stopped. A Done that
    // was read first wins, because expiry is not consulted on that path.
    if (deadline.expired())
        return std::unexpected("paraphrase timed out after " + short_seconds(settings.timeout));
    return std::unexpected(std::string("stream ended before any Done/Error event"));
}

} // namespace qorva_evolve
