// `ovr mcp` driven by the real MCP clients from npm, against ovr-devserver. Run by
// scripts/test-mcp, which installs the clients, starts the servers and sets:
//   OVR_MCP_MODULES  a folder whose node_modules holds the two client packages
//   OVR_MCP_PROGRAM  the program under test (ovr, or ovr.exe run through wine)
//   OVR_MCP_URL      a devserver with the usual token lifetime
//   OVR_MCP_SHORT    a devserver whose tokens are always due for a refresh
//   OVR_MCP_SLOW     a devserver that holds back every memory answer 3 s
import { test } from "node:test";
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const modules = createRequire(path.join(process.env.OVR_MCP_MODULES, "index.js"));
const v1 = modules("@modelcontextprotocol/sdk/client/index.js");
const v1stdio = modules("@modelcontextprotocol/sdk/client/stdio.js");
const v2 = modules("@modelcontextprotocol/client");
const v2stdio = modules("@modelcontextprotocol/client/stdio");

const program = process.env.OVR_MCP_PROGRAM;
const wine = program.endsWith(".exe");
const toolNames = ["list_tree", "search_memories", "fetch_memories", "fetch_subtree",
                   "store_memory", "link_memory", "remove_memory"];

// The command that starts `program args` (through wine for ovr.exe) and the environment
// the host passes: only what it is given, OVR_CONFIG_DIR above all.
function command(args) {
  return wine ? { command: "wine", args: [program, ...args] } : { command: program, args };
}
function hostEnv(configDir) {
  const env = { OVR_CONFIG_DIR: configDir };
  for (const name of ["WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES"]) {
    if (process.env[name]) env[name] = process.env[name];
  }
  return env;
}

// A configuration directory for `url`, logged in with the device flow (which the
// devserver approves at once) by another `ovr` process, as a user does in a terminal.
function login(configDir) {
  const run = command(["login", "--device"]);
  const r = spawnSync(run.command, run.args, {
    env: { ...process.env, ...hostEnv(configDir) }, encoding: "utf8", timeout: 60000 });
  assert.equal(r.status, 0, `ovr login failed: ${r.stdout}${r.stderr}`);
}
function loggedIn(url) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "ovr-mcp-"));
  fs.writeFileSync(path.join(dir, "config.json"),
                   JSON.stringify({ resource_url: url, auth_url: url }));
  login(dir);
  return dir;
}
const tokenPath = (dir) => path.join(dir, "token.json");
const accessToken = (dir) => JSON.parse(fs.readFileSync(tokenPath(dir), "utf8")).access_token;

// The clients, each made and connected the same way.
const clients = {
  "sdk 1.32.2": async (configDir, extra = []) => {
    const transport = new v1stdio.StdioClientTransport({ ...command(["mcp", ...extra]),
                                                         env: hostEnv(configDir), stderr: "pipe" });
    const client = new v1.Client({ name: "node-test", version: "1.0.0" });
    await client.connect(transport);
    return { client, transport, call: (params, options) => client.callTool(params, undefined, options) };
  },
  ...Object.fromEntries([["legacy", "legacy"], ["auto", "auto"],
                         ["2026-07-28", { pin: "2026-07-28" }]].map(([label, mode]) => [
    `client 2.5.0 ${label}`, async (configDir, extra = []) => {
      const transport = new v2stdio.StdioClientTransport({ ...command(["mcp", ...extra]),
                                                           env: hostEnv(configDir), stderr: "pipe" });
      const client = new v2.Client({ name: "node-test", version: "1.0.0" },
                                   { versionNegotiation: { mode } });
      await client.connect(transport);
      return { client, transport, call: (params, options) => client.callTool(params, options) };
    }])),
};

const structured = (result) => {
  assert.notEqual(result.isError, true, JSON.stringify(result));
  assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
  return result.structuredContent;
};
const failure = (result) => {
  assert.equal(result.isError, true, JSON.stringify(result));
  return result.content[0].text;
};

for (const [name, connect] of Object.entries(clients)) {
  test(`${name}: every tool, checked against its schemas`, async () => {
    const dir = loggedIn(process.env.OVR_MCP_URL);
    const { client, call } = await connect(dir);
    try {
      if (name.endsWith("2026-07-28") || name.endsWith("auto")) {
        assert.equal(client.getNegotiatedProtocolVersion(), "2026-07-28");
      } else {
        assert.equal(client.getServerVersion().name, "ovr");
        await client.ping();
      }
      const { tools } = await client.listTools();
      assert.deepEqual(tools.map((t) => t.name), toolNames);
      for (const tool of tools) {
        assert.equal(tool.inputSchema.additionalProperties, false, tool.name);
        assert.equal(tool.annotations.openWorldHint, false, tool.name);
      }
      const tag = `t${Date.now()}${Math.random().toString(36).slice(2)}`;
      const { memory } = structured(await call({ name: "store_memory", arguments: {
        content: `release notes ${tag}`, paths: [`mcp/${tag}`], tags: ["x"], importance: 3 } }));
      assert.equal(memory.provenance, "mcp:node-test");
      assert.equal(memory.source, "ovl");
      const found = structured(await call({ name: "search_memories", arguments: { query: tag } }));
      assert.deepEqual(found.memories.map((m) => m.id), [memory.id]);
      assert.equal(found.truncated, false);
      structured(await call({ name: "link_memory", arguments: { id: memory.id, path: `mcp/${tag}/more` } }));
      const at = structured(await call({ name: "fetch_memories", arguments: { path: `mcp/${tag}/more` } }));
      assert.deepEqual(at.memories.map((m) => m.id), [memory.id]);
      const below = structured(await call({ name: "fetch_subtree", arguments: { path: "mcp", limit: 100 } }));
      assert.ok(below.memories.some((m) => m.id === memory.id));
      const tree = structured(await call({ name: "list_tree", arguments: { path: "mcp", max_depth: 2 } }));
      assert.equal(tree.nodes[0].path, "mcp");
      assert.deepEqual(structured(await call({ name: "remove_memory", arguments: { id: memory.id } })),
                       { id: memory.id, removed: true });
      // Bad arguments and a missing memory are results the model can read.
      assert.match(failure(await call({ name: "search_memories", arguments: { query: "x", limit: 0 } })),
                   /invalid argument "0" for "limit"/);
      assert.equal(failure(await call({ name: "store_memory", arguments: { content: "c" } })),
                   "--content and --paths are required");
      assert.match(failure(await call({ name: "remove_memory", arguments: { id: memory.id } })),
                   /^Not Found: /);
    } finally {
      await client.close();
    }
  });
}

test("a token so short-lived that every call refreshes it", async () => {
  const dir = loggedIn(process.env.OVR_MCP_SHORT);
  const { client, call } = await clients["sdk 1.32.2"](dir);
  try {
    const seen = new Set([accessToken(dir)]);
    for (let i = 0; i < 3; ++i) {
      structured(await call({ name: "list_tree", arguments: {} }));
      seen.add(accessToken(dir));
    }
    assert.equal(seen.size, 4);
  } finally {
    await client.close();
  }
});

test("a corrupted access token: 401, refresh, the call retried", async () => {
  const dir = loggedIn(process.env.OVR_MCP_URL);
  const { client, call } = await clients["client 2.5.0 legacy"](dir);
  try {
    structured(await call({ name: "list_tree", arguments: {} }));
    const token = JSON.parse(fs.readFileSync(tokenPath(dir), "utf8"));
    token.access_token = "corrupted";
    fs.writeFileSync(tokenPath(dir), JSON.stringify(token));
    structured(await call({ name: "search_memories", arguments: { query: "anything" } }));
    assert.notEqual(accessToken(dir), "corrupted");
  } finally {
    await client.close();
  }
});

test("the token file removed mid-session, then restored by a login elsewhere", async () => {
  const dir = loggedIn(process.env.OVR_MCP_URL);
  const { client, call } = await clients["sdk 1.32.2"](dir);
  try {
    structured(await call({ name: "list_tree", arguments: {} }));
    fs.rmSync(tokenPath(dir));
    assert.match(failure(await call({ name: "list_tree", arguments: {} })),
                 /^not logged in; run "ovr login" in a terminal/);
    login(dir);
    structured(await call({ name: "list_tree", arguments: {} }));
  } finally {
    await client.close();
  }
});

test("a result over the budget is cut and continued with next_offset", async () => {
  const dir = loggedIn(process.env.OVR_MCP_URL);
  const { client, call } = await clients["client 2.5.0 2026-07-28"](dir, ["--max-result-bytes", "4096"]);
  try {
    const base = `big/${Date.now()}`;
    for (let i = 0; i < 8; ++i) {
      structured(await call({ name: "store_memory",
                              arguments: { content: `${i} ${"x".repeat(1000)}`, paths: [base] } }));
    }
    const ids = new Set();
    let offset = 0;
    let pages = 0;
    for (;;) {
      const result = await call({ name: "fetch_memories", arguments: { path: base, offset } });
      assert.ok(result.content[0].text.length <= 4096);
      const page = structured(result);
      page.memories.forEach((m) => ids.add(m.id));
      ++pages;
      if (page.next_offset === undefined) break;
      assert.equal(page.truncated, true);
      offset = page.next_offset;
    }
    assert.equal(ids.size, 8);
    assert.ok(pages >= 3, `${pages} pages`);
  } finally {
    await client.close();
  }
});

test("a cancelled call gets no answer; ping is answered while a call runs", async () => {
  const dir = loggedIn(process.env.OVR_MCP_SLOW);
  const { client, transport, call } = await clients["sdk 1.32.2"](dir);
  const answered = [];
  const deliver = transport.onmessage;
  transport.onmessage = (message) => {
    if (message.id !== undefined) answered.push(message.id);
    deliver(message);
  };
  try {
    const slow = call({ name: "list_tree", arguments: {} });
    let order = [];
    await Promise.all([slow.then(() => order.push("call")), client.ping().then(() => order.push("ping"))]);
    assert.deepEqual(order, ["ping", "call"]);

    const abort = new AbortController();
    const cancelled = call({ name: "list_tree", arguments: {} }, { signal: abort.signal });
    setTimeout(() => abort.abort("test"), 500);
    await assert.rejects(cancelled);
    const before = answered.length;
    // Longer than the devserver holds its answer back: nothing comes for the cancelled call.
    await new Promise((resolve) => setTimeout(resolve, 4000));
    assert.equal(answered.length, before);
    await client.ping();
  } finally {
    await client.close();
  }
});
