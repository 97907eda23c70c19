#pragma once
// The paraphrase mutator: asks a model for one rewording of a prompt.
//
//     auto text = qorva_evolve::llm_paraphrase({provider, "claude-x", system, 20s}, prompt, cancel);
//     if (!text) log(text.error());   // "paraphrase timed out after 20s", …

#include <qorva_providers/provider.hpp>
#include <qorva_runtime/cancel.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace qorva_evolve {

/// One request to `provider` with `model`, the system prompt and one user message, no tools, at
/// most `max_tokens`; the answer's text deltas within `timeout` counted from the moment the
/// stream is open.
struct ParaphraseSettings {
    qorva_providers::SharedProvider provider;
    std::string model;
    std::string system_prompt;
    std::chrono::milliseconds timeout{20000};
    std::uint32_t max_tokens = 2048;
    /// Told what the request billed once the answer ends, whatever comes of its text.
    std::function<void(const qorva_types::TokenUsage&)> billed{};
};

/// The trimmed paraphrase of `input`, or the failure's text: "provider error: {error}",
/// "provider returned an error event: {message}", "paraphrase timed out after {n}s", "stream
/// ended before any Done/Error event", "provider returned an empty paraphrase". Cancelling
/// `cancel` abandons the request (the stream-ended text).
[[nodiscard]] std::expected<std::string, std::string>
llm_paraphrase(const ParaphraseSettings& settings, std::string_view input,
               const qorva_runtime::CancelToken& cancel);

} // namespace qorva_evolve
