#pragma once
// Test components built at test time: the C guest in fixtures/guest.c (or WAT text) compiled by
// clang-14 for wasm32, made a component of fixtures/tool-plugin.wit (or another WIT text) by
// jco's wasm-tools under node. Each variant is built once per test process.
//
//     auto bytes = guest_component({.defines = {"NO_METADATA"}});
//     if (!bytes) GTEST_SKIP() << bytes.error();
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace qorva_plugin_wasm::testing {

struct GuestVariant {
    std::vector<std::string> defines = {};
    /// Further compiler and linker flags.
    std::vector<std::string> flags = {};
    /// Replacement WIT text; empty: fixtures/tool-plugin.wit.
    std::string wit = {};
    /// Core module in WAT instead of the C guest.
    std::string wat = {};
};

/// The component bytes, or why they cannot be built here (a missing tool: the test skips).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> guest_component(const GuestVariant& variant = {});
/// The core module alone (after clang or wat2wasm).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> guest_core_module(const GuestVariant& variant = {});
/// The text of fixtures/tool-plugin.wit.
[[nodiscard]] std::string world_wit();
/// The node_modules folder with jco, or empty when it is not installed.
[[nodiscard]] std::string jco_modules();

} // namespace qorva_plugin_wasm::testing
