#pragma once
// Instantiating a component in a store, with host functions for its imports, and calling its
// typed exports.
//
//     core::Store store(epoch, fuel, deadline, hooks);
//     auto instance = ComponentInstance::instantiate(*component, {host_interface}, store, limits);
//     auto execute = instance->typed_export("quorvel:host/tool@1.0.0", "execute", execute_type);
//     auto results = instance->call(*execute, {tool_input});   // post-return included
//
// Host functions run on the calling thread, inside the guest's call; the parameters they get
// were copied out of guest memory under the per-import copy budget.
#include "runtime/component.hpp"
#include "runtime/core_engine.hpp"
#include "runtime/types.hpp"

#include <qorva_base/error.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qorva_plugin_wasm::runtime {

/// Bytes one host import call may copy out of the guest (16 MiB).
inline constexpr std::uint64_t host_copy_budget = 16u * 1024 * 1024;

struct HostFunction {
    std::string name;
    FuncTypePtr type;
    /// Gets the lifted parameters; answers the results (none or one) or a trap message.
    std::function<std::expected<std::vector<Value>, std::string>(std::vector<Value>& params)> handler;
};

struct HostInterface {
    std::string name;
    std::vector<HostFunction> functions;
};

struct InstanceLimits {
    std::size_t max_instances = 10;
    std::size_t max_tables = 10;
    std::size_t max_memories = 10;
};

class ComponentInstance {
public:
    struct Func;
    struct Item;
    struct Frame;
    using FuncHandle = std::shared_ptr<const Func>;

    /// Links `interfaces` to the component's imports and runs its instantiation. Failures: an
    /// import nothing provides or of another type, a limit, a trap in start code.
    [[nodiscard]] static std::expected<std::unique_ptr<ComponentInstance>, qorva_base::Error>
    instantiate(const Component& component, const std::vector<HostInterface>& interfaces, core::Store& store,
                const InstanceLimits& limits);

    /// The function `func` of the exported instance `instance`, checked against `expected`.
    [[nodiscard]] std::expected<FuncHandle, qorva_base::Error>
    typed_export(const std::string& instance, const std::string& func, const FuncType& expected) const;

    /// Calls a lifted export and then its post-return; a trap is the error.
    [[nodiscard]] std::expected<std::vector<Value>, std::string> call(const FuncHandle& func,
                                                                      const std::vector<Value>& args);

    ~ComponentInstance();

private:
    ComponentInstance() = default;
    core::Store* m_store = nullptr;
    // The host functions the instance's imports point to; its own copy.
    std::vector<HostInterface> m_interfaces;
    std::shared_ptr<Frame> m_root;
    std::vector<std::shared_ptr<Frame>> m_frames;
};

} // namespace qorva_plugin_wasm::runtime
