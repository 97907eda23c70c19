#pragma once
// The `quorvel:host` package, version 1.0.0: the types of the interface `host` that the agent
// provides and of the interface `tool` that a plugin exports, as the agent expects them.
#include "runtime/types.hpp"

#include <string_view>

namespace qorva_plugin_wasm::runtime::world {

inline constexpr std::string_view host_interface = "quorvel:host/host@1.0.0";
inline constexpr std::string_view tool_interface = "quorvel:host/tool@1.0.0";

[[nodiscard]] const ValTypePtr& request_type();
[[nodiscard]] const ValTypePtr& response_type();
[[nodiscard]] const ValTypePtr& tool_input_type();
[[nodiscard]] const ValTypePtr& tool_output_type();
[[nodiscard]] const ValTypePtr& tool_category_type();
[[nodiscard]] const ValTypePtr& tool_metadata_type();

/// The nine host functions, in declaration order.
struct NamedFunc {
    std::string_view name;
    FuncTypePtr type;
};
[[nodiscard]] const std::vector<NamedFunc>& host_functions();
/// `execute`, `schema`, `description`, `metadata`, in this order.
[[nodiscard]] const std::vector<NamedFunc>& tool_functions();

} // namespace qorva_plugin_wasm::runtime::world
