#include <qorva_tools/framework/context.hpp>

namespace qorva_tools {

std::shared_ptr<VirtualFs> local_fs() {
    return std::make_shared<LocalFs>();
}

ToolContext ToolContext::detached() {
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

} // namespace qorva_tools
