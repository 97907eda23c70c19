// Drives an MCP server with the reference SDK client and prints what it saw as one JSON line.
//
//   node mcp_sdk_client.mjs <node_dir> stdio <command> [args...]
//   node mcp_sdk_client.mjs <node_dir> http <url> <bearer token>
//
// Output: {"tools":[names…],"read":<tools/call result of Read>,"bash":<error text of Bash>}
// The file read is the path in the environment variable MCP_READ_PATH.
import path from "node:path";
import { pathToFileURL } from "node:url";

const [nodeDir, mode, ...rest] = process.argv.slice(2);
const sdk = (p) => import(pathToFileURL(path.join(nodeDir, "node_modules/@modelcontextprotocol/sdk/dist/esm", p)).href);

const { Client } = await sdk("client/index.js");
let transport;
if (mode === "stdio") {
  const { StdioClientTransport } = await sdk("client/stdio.js");
  transport = new StdioClientTransport({ command: rest[0], args: rest.slice(1), env: process.env, stderr: "inherit" });
} else {
  const { StreamableHTTPClientTransport } = await sdk("client/streamableHttp.js");
  transport = new StreamableHTTPClientTransport(new URL(rest[0]), {
    requestInit: { headers: { Authorization: `Bearer ${rest[1]}` } },
  });
}
const client = new Client({ name: "sdk-test", version: "1.0.0" });
await client.connect(transport);
const listed = await client.listTools();
const read = await client.callTool({ name: "Read", arguments: { file_path: process.env.MCP_READ_PATH } });
let bash = null;
try {
  await client.callTool({ name: "Bash", arguments: { command: "true" } });
} catch (e) {
  bash = String(e.message);
}
process.stdout.write(JSON.stringify({ tools: listed.tools.map((t) => t.name).sort(), read, bash }) + "\n");
await client.close();
