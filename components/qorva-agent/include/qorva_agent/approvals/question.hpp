#pragma once
// What an approval question calls a tool. A tool from outside the program is named with its
// source, so that it never reads as a built-in: "mcp look · read" for an MCP server's tool (the
// tool's name as the server lists it), "plugin notes · search" for a plugin's. Every other tool
// is called by its name. Every road that asks (the line prompt, the host protocol's
// `approval_required`, and so the full-screen UI) takes the name from here.
//
//     const std::string shown = qorva_agent::approvals::question_name(*tool);

#include <qorva_tools/framework/tool.hpp>

#include <string>

namespace qorva_agent::approvals {

/// The tool as approval questions call it; a tool held by a `SharedTool` is looked through.
[[nodiscard]] std::string question_name(const qorva_tools::Tool& tool);

} // namespace qorva_agent::approvals
