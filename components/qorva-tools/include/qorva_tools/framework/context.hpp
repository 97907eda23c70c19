#pragma once
// The per-call context of a tool and the sink that receives streamed output.
//
//     auto context = qorva_tools::ToolContext::detached();   // no engine behind it
//     auto output = tool.execute_with_context(input, context);
//     context.cancel.cancel();                               // a watching tool stops early

#include <qorva_runtime/cancel.hpp>
#include <qorva_tools/framework/vfs.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qorva_tools {

/// Receives what a streaming tool produces while it runs. Borrowed for the whole call.
class ToolStreamSink {
public:
    virtual ~ToolStreamSink() = default;
    /// One piece of output text.
    virtual void chunk(std::string_view text) = 0;
    /// A progress report: a fraction (as a rule between 0 and 1) and a message.
    virtual void progress(float fraction, std::string_view message) = 0;
};

/// A sink that drops everything.
class NullToolStreamSink final : public ToolStreamSink {
public:
    void chunk(std::string_view) override {}
    void progress(float, std::string_view) override {}
};

/// Called by the writing file tools with the normalised path right before they write.
class BeforeWriteHook {
public:
    virtual ~BeforeWriteHook() = default;
    virtual void before_write(const std::filesystem::path& path) const = 0;
};

/// A hook that calls `first`, then `second`; whichever is null is left out (null when both are).
[[nodiscard]] std::shared_ptr<BeforeWriteHook>
both_before_write(std::shared_ptr<BeforeWriteHook> first, std::shared_ptr<BeforeWriteHook> second);

/// The context of one tool call, passed by reference to the context-taking execution operations
/// and kept alive by the caller until the call has returned.
struct ToolContext {
    /// The identifier of the model's tool call; empty when there is none.
    std::string call_id;
    /// A free text that no context built by the system sets.
    std::optional<std::string> note;
    /// The call's cancellation token: a child of the turn's token under the executor, a fresh
    /// token otherwise. A long-running tool polls it and stops with an error output.
    qorva_runtime::CancelToken cancel;
    /// File-system access; the local file system in every context the system builds.
    std::shared_ptr<VirtualFs> fs;
    /// A sink that drops everything in every context the system builds (streamed output goes
    /// through the sink argument of `execute_streaming_with_context` instead).
    std::shared_ptr<ToolStreamSink> sink;
    /// Copied in by the executor when its caller holds one; absent otherwise.
    std::shared_ptr<BeforeWriteHook> before_write;
    /// The session the call belongs to, set by the executor when its caller runs in one, so
    /// that what a tool stores can be found under the session later.
    std::optional<std::string> session_id;
    /// The user allowed this very call through a question (set by the approval step for a call
    /// with a `Tool::question_in_every_mode`); false in every other context.
    bool asked = false;

    /// A context with no engine behind it: empty `call_id`, a fresh token that nothing cancels,
    /// the local file system, a sink that drops everything, no hook.
    [[nodiscard]] static ToolContext detached();
    /// A context for one call of the model: as `detached`, with the call's identifier and token.
    [[nodiscard]] static ToolContext for_call(std::string call_id,
                                              qorva_runtime::CancelToken cancel);
};

} // namespace qorva_tools
