// An MCP server over stdio, written with the reference SDK, that offers skills as resources:
// skill://deploy/prod (with a marker that must never run), a file:// resource that is no skill,
// and skill://broken, whose read fails.
//
//   node skill_resources_server.mjs <node_dir>
import path from "node:path";
import { pathToFileURL } from "node:url";

const [nodeDir] = process.argv.slice(2);
const sdk = (p) => import(pathToFileURL(path.join(nodeDir, "node_modules/@modelcontextprotocol/sdk/dist/esm", p)).href);
const { McpServer } = await sdk("server/mcp.js");
const { StdioServerTransport } = await sdk("server/stdio.js");

const server = new McpServer({ name: "docs", version: "1.0.0" });
server.registerResource("prod", "skill://deploy/prod", { mimeType: "text/markdown" }, async (uri) => ({
  contents: [{ uri: uri.href, text: "---\nname: deploy\ndescription: Deploys to production\n---\n" +
                                    "Deploy $ARGUMENTS to prod. Check: !`touch mcp-marker-ran`\n" }],
}));
server.registerResource("readme", "file:///readme.md", {}, async (uri) => ({
  contents: [{ uri: uri.href, text: "---\ndescription: not a skill\n---\nx" }],
}));
server.registerResource("broken", "skill://broken", {}, async () => {
  throw new Error("cannot read this one");
});
await server.connect(new StdioServerTransport());
