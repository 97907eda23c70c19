/*
 * Builds default tool-call contexts, with local files, a NullToolStreamSink and no write hook,
 * note or session, and joins two optional write hooks into one.
 */
#include <qorva_tools/framework/context.hpp>

namespace qorva_tools {

std::shared_ptr<VirtualFs> local_fs() {
    return std::make_shared<LocalFs>();
}

ToolContext ToolContext::detached() {
    // The token is made here, so the caller keeps no handle through which to cancel the call.
    return for_call(std::string(), qorva_runtime::CancelToken());
}

ToolContext ToolContext::for_call(std::string call_id, qorva_runtime::CancelToken cancel) {
    ToolContext context{
        .call_id = std::move(call_id),
        .note = std::nullopt,
        .cancel = std::move(cancel),
        .fs = local_fs(),
        .sink = std::make_shared<NullToolStreamSink>(),
        .before_write = nullptr,
        .session_id = std::nullopt,
    };
    return context;
}

namespace {

class BothBeforeWrite final : public BeforeWriteHook {
public:
    BothBeforeWrite(std::shared_ptr<BeforeWriteHook> first, std::shared_ptr<BeforeWriteHook> second)
        : m_first(std::move(first)), m_second(std::move(second)) {}
    void before_write(const std::filesystem::path& path) const override {
        // If the first hook throws, the second does not run. Neither pointer is tested, so both
        // must be set, which both_before_write ensures.
        m_first->before_write(path);
        m_second->before_write(path);
    }

private:
    std::shared_ptr<BeforeWriteHook> m_first;
    std::shared_ptr<BeforeWriteHook> m_second;
};

} // namespace

std::shared_ptr<BeforeWriteHook> both_before_write(std::shared_ptr<BeforeWriteHook> first,
                                                   std::shared_ptr<BeforeWriteHook> second) {
    // A lone hook comes back unwrapped; with both missing the result is null.
    if (!first) {
        return second;
    }
    if (!second) {
        return first;
    }
    return std::make_shared<BothBeforeWrite>(std::move(first), std::move(second));
}

} // namespace qorva_tools
