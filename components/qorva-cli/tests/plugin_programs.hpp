#pragma once
// Programs that tests install as on-disk plugins.

#include <string>

namespace qorva_cli::testing {

/// A subprocess plugin over the JSON-lines protocol with two tools: `echo` answers "plugin says
/// " and its input's text, `env` the names of its environment variables.
inline const std::string echo_plugin_program = R"PY(#!/usr/bin/python3
import json, os, sys
for line in sys.stdin:
    req = json.loads(line)
    rid, verb = req["id"], req["verb"]
    if verb == "init":
        out = {"id": rid, "kind": "init_result", "manifest_version": "1", "capabilities": []}
    elif verb == "list_tools":
        out = {"id": rid, "kind": "tools_list", "tools": [
            {"name": "echo", "description": "Echoes text.", "input_schema": {"type": "object"}},
            {"name": "env", "input_schema": {"type": "object"}}]}
    elif req["name"] == "env":
        out = {"id": rid, "kind": "call_tool_result", "stdout": "env: " + " ".join(sorted(os.environ))}
    else:
        out = {"id": rid, "kind": "call_tool_result", "stdout": "plugin says " + req["input"].get("text", "")}
    sys.stdout.write(json.dumps(out) + "\n")
    sys.stdout.flush()
)PY";

} // namespace qorva_cli::testing
