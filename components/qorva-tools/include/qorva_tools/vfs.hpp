#pragma once
// The file-system access that tools reach through their `ToolContext`.
//
// The interface's operations (read, write, exists, read_dir, remove_file, metadata) and the
// errors they report belong to the file tools and are added with them; the tool framework only
// puts a shared handle to the local implementation into every context it builds.

#include <memory>

namespace qorva_tools {

/// File-system access of a tool call. Shared between threads.
class VirtualFs {
public:
    virtual ~VirtualFs() = default;
};

/// The implementation over the local disk. It holds no state: every handle is interchangeable.
class LocalFs final : public VirtualFs {};

/// A fresh handle to the local file system.
[[nodiscard]] std::shared_ptr<VirtualFs> local_fs();

} // namespace qorva_tools
