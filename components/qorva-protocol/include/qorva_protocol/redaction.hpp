#pragma once
// A shared list of texts to mask in what leaves the process.
//
//     auto engine_list = std::make_shared<qorva_protocol::SharedStringList>();
//     qorva_protocol::SharedStringList sink_list;
//     qorva_protocol::share_string_list(sink_list, *engine_list);  // both see one list now
//     engine_list->replace({"tok-123"});
//     qorva_protocol::redact_registered_values(sink_list, "id tok-123");  // "id [REDACTED]"
//
// A handle refers, under its own lock, to one list object; the list object holds the values
// behind a reader-writer lock, so that replacing them is seen through every handle that refers to
// it. All operations may be called from any thread.

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_protocol {

class SharedStringList {
public:
    /// A handle to a new, empty list object.
    SharedStringList();
    SharedStringList(const SharedStringList&) = delete;
    SharedStringList& operator=(const SharedStringList&) = delete;

    /// Replaces the contents of the list object this handle refers to.
    void replace(std::vector<std::string> values);
    /// A copy of the current values.
    [[nodiscard]] std::vector<std::string> values() const;

private:
    friend void share_string_list(SharedStringList& target, const SharedStringList& source);
    friend std::string redact_registered_values(const SharedStringList& list,
                                                std::string_view text);

    struct ListObject {
        mutable std::shared_mutex mutex;
        std::vector<std::string> values;
    };
    [[nodiscard]] std::shared_ptr<ListObject> list() const;

    mutable std::mutex m_mutex;
    std::shared_ptr<ListObject> m_list;
};

/// Makes `target` refer to the list object of `source` (its former one is released).
void share_string_list(SharedStringList& target, const SharedStringList& source);

/// `text` with every occurrence of every non-empty value of the list replaced by "[REDACTED]",
/// the values applied one after the other in list order, each to the result of the previous.
[[nodiscard]] std::string redact_registered_values(const SharedStringList& list,
                                                   std::string_view text);

} // namespace qorva_protocol
