#pragma once
// Small python3 plugin programs the tests write into temporary directories: a subprocess
// plugin with modes, and a scripted MCP server. Both append every line they read to
// "<dir>/received.log" when given a directory.

#include <qorva_testkit/temp.hpp>

#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_plugin_subprocess_test {

/// argv: mode [dir]. Modes: "echo" (tools echo, env, stderr, hold, crlf, big-ok, big-bad,
/// bad-then-good, unknown-id, dup-id, late), "exit-after-1", "error-calls", "mismatch",
/// "ack-init", "error-init", "silent", "die-with-3-pending" (only the first start: a marker in
/// the directory makes later starts "echo"), "no-read".
inline constexpr std::string_view plugin_program = R"PY(#!/usr/bin/python3
import json, os, sys, time

mode = sys.argv[1] if len(sys.argv) > 1 else "echo"
record = sys.argv[2] if len(sys.argv) > 2 else None
if mode == "die-with-3-pending" and record and os.path.exists(os.path.join(record, "died")):
    mode = "echo"

def send(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()

def raw(text):
    sys.stdout.buffer.write(text)
    sys.stdout.flush()

calls = 0
held = []
pending = []
while True:
    line = sys.stdin.readline()
    if not line:
        break
    if record:
        with open(os.path.join(record, "received.log"), "a") as f:
            f.write(line)
    req = json.loads(line)
    rid, verb = req["id"], req["verb"]
    if verb == "init":
        if mode == "ack-init":
            send({"id": rid, "kind": "ack"})
        elif mode == "error-init":
            send({"id": rid, "kind": "error", "code": "boom", "message": "cannot start", "data": {"x": 1}})
        elif mode == "silent":
            pass
        else:
            send({"id": rid, "kind": "init_result", "manifest_version": "1", "capabilities": ["tools"]})
        continue
    if verb == "list_tools":
        send({"id": rid, "kind": 1, "tools": [
            {"name": "echo", "description": "Echoes.", "input_schema": {"type": "object"}},
            ["env", None, None],
            {"name": "bare"}]})
        if mode == "no-read":
            time.sleep(600)
        continue
    name, arg = req.get("name"), req.get("input")
    calls += 1
    if mode == "error-calls":
        send({"id": rid, "kind": "error", "code": "E1", "message": "always"})
        continue
    if mode == "mismatch":
        send({"id": rid, "kind": "ack"})
        continue
    if mode == "die-with-3-pending":
        pending.append(rid)
        if len(pending) == 3:
            open(os.path.join(record, "died"), "w").close()
            os._exit(3)
        continue
    text = arg.get("text", "") if isinstance(arg, dict) else ""
    if name == "env":
        send({"id": rid, "kind": "call_tool_result", "stdout": json.dumps(dict(os.environ))})
    elif name == "stderr":
        sys.stderr.write("noise on stderr\n")
        sys.stderr.flush()
        send({"id": rid, "kind": "call_tool_result", "stdout": "after noise", "structured": {"a": 1}})
    elif name == "hold":
        held.append(rid)
        if len(held) == 2:
            for h in reversed(held):
                send({"id": h, "kind": "call_tool_result", "stdout": "reply %d" % h})
            held = []
    elif name == "crlf":
        raw(b"\r\n\n" + json.dumps({"id": rid, "kind": "call_tool_result", "stdout": "crlf"}).encode() + b"\r\n")
    elif name == "big-ok":
        head = json.dumps({"id": rid, "kind": "call_tool_result", "stdout": ""})[:-2].encode()
        filler = 8388608 - len(head) - len(b'"}\n')
        raw(head + b"x" * filler + b'"}\n')
    elif name == "big-bad":
        raw(b"y" * 8388608)
    elif name == "bad-then-good":
        raw(b"this is not json\n")
        raw(b'{"id": %d, "kind": "call_tool_result", "stdout": "ok \xff bytes", "is_error": true}\n' % rid)
    elif name == "unknown-id":
        send({"id": rid + 1000, "kind": "ack"})
        send({"id": rid, "kind": "call_tool_result", "stdout": "known"})
    elif name == "dup-id":
        raw(b'{"id": %d, "id": %d, "kind": "ack"}\n' % (rid, rid))
    elif name == "late":
        time.sleep(float(text or "0.5"))
        send({"id": rid, "kind": "call_tool_result", "stdout": "too late"})
    else:
        send({"id": rid, "kind": "call_tool_result", "stdout": "echo: " + text})
    if mode == "exit-after-1" and calls >= 1:
        sys.exit(0)
)PY";

/// A scripted MCP server. argv: mode dir. Modes: "normal" (tools echo without description and
/// big with one; answers tools/call by name: "echo", "error", "noresult", "pieces", "isError",
/// "stringid", "nojsonrpc", "spaces", "crlf", "overlong", "server-request"), "null-init",
/// "empty-tools", "bad-tools".
inline constexpr std::string_view mcp_program = R"PY(#!/usr/bin/python3
import json, os, sys

mode = sys.argv[1] if len(sys.argv) > 1 else "normal"
record = sys.argv[2] if len(sys.argv) > 2 else None

def send(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()

def raw(data):
    sys.stdout.buffer.write(data)
    sys.stdout.flush()

while True:
    line = sys.stdin.readline()
    if not line:
        break
    if record:
        with open(os.path.join(record, "received.log"), "a") as f:
            f.write(line)
    msg = json.loads(line)
    method, rid = msg.get("method"), msg.get("id")
    if rid is None:
        continue
    if method == "initialize":
        if mode == "null-init":
            send({"jsonrpc": "2.0", "id": rid, "result": None})
        else:
            send({"jsonrpc": "2.0", "id": rid, "result": {"protocolVersion": "2025-03-26", "capabilities": {}}})
        continue
    if method == "tools/list":
        if mode == "empty-tools":
            tools = []
        elif mode == "bad-tools":
            tools = [{"name": "nameless-schema"}]
        else:
            tools = [{"name": "echo", "inputSchema": {"type": "object"}},
                     {"name": "big", "description": "", "inputSchema": {"type": "object"}}]
        send({"jsonrpc": "2.0", "id": rid, "result": {"tools": tools, "nextCursor": "more"}})
        continue
    name = msg["params"]["name"]
    args = msg["params"]["arguments"]
    if name == "echo":
        send({"jsonrpc": "2.0", "id": rid, "result": {"content": [{"type": "text", "text": "Echo: " + str(args.get("message", ""))}]}})
    elif name == "error":
        send({"jsonrpc": "2.0", "id": rid, "error": {"code": -32601, "message": "no such tool"}, "result": {}})
    elif name == "noresult":
        send({"jsonrpc": "2.0", "id": rid})
    elif name == "pieces":
        send({"jsonrpc": "2.0", "id": rid, "result": {"isError": "true", "content": [
            {"type": "text", "text": "a"}, {"type": "image"}, {"type": "resource"}, {"type": "audio"},
            {"type": "text"}, 42]}})
    elif name == "isError":
        send({"jsonrpc": "2.0", "id": rid, "result": {"isError": True, "content": [{"type": "text", "text": "bad"}]}})
    elif name == "stringid":
        send({"jsonrpc": "2.0", "id": str(rid), "result": {}})
    elif name == "nojsonrpc":
        send({"id": rid, "result": {}})
    elif name == "spaces":
        raw(b"   \n\r\n")
        raw(b'{"jsonrpc": "2.0", "method": "notifications/message"}\n')
        raw(b'{"jsonrpc": "2.0", "id": %d, "result": {"content": [{"type": "text", "text": "after \xff"}]}}' % rid)
        raw(b"\n")
    elif name == "overlong":
        raw(b"z" * 8388608)
    elif name == "server-request":
        send({"jsonrpc": "2.0", "id": rid, "method": "sampling/createMessage", "params": {}})
)PY";

/// The lines of `text`, without their line feeds.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

/// Writes `program` as an executable file `name` in `dir`.
inline std::filesystem::path write_program(const qorva_testkit::TempDir& dir, std::string_view name,
                                           std::string_view program) {
    auto path = dir.write(std::string(name), program);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
    return path;
}

} // namespace qorva_plugin_subprocess_test
