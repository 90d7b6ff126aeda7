// The whole tool table through a real MCP client: every tool of the published table
// listed with its description and its record's schema (valid JSON Schema 2020-12, checked
// by a real validator), the instructions naming each tool under its tier, the same
// listing over HTTP, and a sweep that calls every tool once against a forge answering
// plausible successes, where no call may fail with an error of the server's own making.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { spawn } from 'node:child_process';
import Ajv2020 from 'ajv/dist/2020.js';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { KESTRUNE, waitForLine, text } from './harness.mjs';
import { startAutoForge } from './auto_forge.mjs';

const TABLE = JSON.parse(readFileSync(new URL('./tool_table.json', import.meta.url), 'utf8'));
const API = new URL('../../rivozud-api/rivozud-api.json', import.meta.url).pathname;
const EMPTY_SCHEMA = { type: 'object', properties: {} };

// Where an empty record would stop a tool half way: the attachments it downloads and the
// release it searches for.
const json = (value) => ({ headers: { 'content-type': 'application/json', 'x-total-count': '1' }, body: JSON.stringify(value) });
const SCRIPTED = (base) => ({
  'GET /api/v1/repos/x/x/issues/1/assets': json([{ id: 1, name: 'a.bin', browser_download_url: `${base}/attachments/uuid-1` }]),
  'GET /api/v1/repos/x/x/releases/1/assets/1': json({ id: 1, name: 'a.bin', uuid: 'uuid-1' }),
  'GET /api/v1/repos/x/x/releases': json([{ id: 1, name: 'x' }]),
  'GET /attachments/uuid-1': { headers: { 'content-type': 'application/octet-stream' }, body: 'attachment bytes' },
});

let forge;
let dir;

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'kestrune-table-'));
  writeFileSync(join(dir, 'upload.txt'), 'hello');
  forge = await startAutoForge(API, SCRIPTED);
});

after(() => {
  forge?.stop();
  rmSync(dir, { recursive: true, force: true });
});

async function connect() {
  const transport = new StdioClientTransport({
    command: KESTRUNE,
    args: ['serve', '--allow-global-write'],
    env: { PATH: process.env.PATH ?? '', HOME: dir, NO_COLOR: '1', RIVOZUD_HOST: `${forge.base}/`, RIVOZUD_TOKEN: 'sweep-token' },
    stderr: 'pipe',
  });
  const client = new Client({ name: 'table-e2e', version: '1.0.0' });
  await client.connect(transport);
  return client;
}

test('tools/list answers exactly the published table, each schema valid JSON Schema 2020-12', async () => {
  assert.equal(TABLE.length, 158);
  const client = await connect();
  try {
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name), TABLE.map((t) => t.name).sort());
    const ajv = new Ajv2020({ strict: false, validateFormats: false });
    for (const expected of TABLE) {
      const tool = tools.find((t) => t.name === expected.name);
      assert.deepEqual(Object.keys(tool).sort(), ['description', 'inputSchema', 'name'], expected.name);
      assert.equal(tool.description, expected.description, expected.name);
      if (expected.record === null) {
        assert.deepEqual(tool.inputSchema, EMPTY_SCHEMA, expected.name);
      } else {
        assert.equal(tool.inputSchema.title, expected.record, expected.name);
        assert.equal(tool.inputSchema.$schema, 'https://json-schema.org/draft/2020-12/schema', expected.name);
      }
      assert.ok(ajv.validateSchema(tool.inputSchema), `${expected.name}: ${ajv.errorsText(ajv.errors)}`);
      ajv.compile(tool.inputSchema);
    }
    const tiers = TABLE.reduce((n, t) => ({ ...n, [t.tier]: (n[t.tier] ?? 0) + 1 }), {});
    assert.deepEqual(tiers, { READ: 84, EDIT: 52, DELETE: 22 });
  } finally {
    await client.close();
  }
});

test('the instructions name every tool under its own tier, READ and EDIT in registration order', async () => {
  const client = await connect();
  try {
    const instructions = client.getInstructions();
    const list = (label, next) => {
      const start = instructions.indexOf(label);
      assert.ok(start >= 0, label);
      const end = instructions.indexOf(next, start);
      return instructions.slice(start + label.length, end).replace(/\.$/, '').split(', ').map((s) => s.trim());
    };
    const named = (tier) => TABLE.filter((t) => t.tier === tier).map((t) => t.name);
    assert.deepEqual(list('Read tools: ', '. EDIT-tier tools: '), named('READ'));
    assert.deepEqual(list('EDIT-tier tools: ', '. DELETE-tier tools: '), named('EDIT'));
    assert.deepEqual(list('DELETE-tier tools: ', '. Action secrets').sort(), named('DELETE').sort());
  } finally {
    await client.close();
  }
});

test('tools/list over HTTP answers the same 158 tools', async () => {
  const token = 'table-http-token';
  const server = spawn(KESTRUNE, ['serve'], {
    env: { PATH: process.env.PATH ?? '', HOME: dir, NO_COLOR: '1', MCP_TRANSPORT: 'http', MCP_HTTP_TOKEN: token,
      MCP_HTTP_ADDR: '127.0.0.1:0', RIVOZUD_HOST: `${forge.base}/`, RIVOZUD_TOKEN: 'sweep-token' },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  server.stderr.on('data', (c) => { stderr += c; });
  try {
    const [, port] = await waitForLine(server, server.stderr,
      /starting kestrune on http addr=127\.0\.0\.1:(\d+)/, () => stderr);
    const transport = new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp`), {
      requestInit: { headers: { Authorization: `Bearer ${token}` } },
    });
    const client = new Client({ name: 'table-http', version: '1.0.0' });
    await client.connect(transport);
    const { tools } = await client.listTools();
    assert.equal(tools.length, 158);
    await client.close();
  } finally {
    server.kill('SIGTERM');
  }
});

// Arguments for every tool: each required field from its schema, with values the tool's
// own checks accept where a tool has them.
const ARGUMENTS = {
  add_issue_attachment: { content: 'aGVsbG8=', filename: 'hello.txt' },
  create_org_repo: { org: 'acme' },
  merge_pull_request: { style: 'merge' },
  get_pull_request_diff: { diff_type: 'diff' },
  add_collaborator: { permission: 'write' },
  create_hook: { type: 'rivozud', url: 'https://hooks.example.org/x' },
  create_org: { visibility: 'public' },
  create_team: { permission: 'read' },
  search_users: { sort: 'newest' },
  list_my_repos: { order_by: 'name' },
  list_packages: { type: 'npm' },
  list_user_activity: { date: '2026-01-02' },
  list_org_activity: { date: '2026-01-02' },
};

function argumentsFor(tool, dest) {
  const args = {};
  const schema = tool.inputSchema;
  for (const key of schema.required ?? []) {
    const type = [schema.properties[key].type].flat()[0];
    args[key] = { string: 'x', integer: 1, boolean: true, array: ['x'], object: {} }[type];
  }
  if (schema.properties?.dest_path) args.dest_path = join(dest, `${tool.name}.bin`);
  if (schema.required?.includes('file_path')) args.file_path = join(dest, 'upload.txt');
  return { ...args, ...(ARGUMENTS[tool.name] ?? {}) };
}

// The forge client's own texts for a forge answer or the transport: these are the
// forge's errors, not the server's.
const FORGE_ERROR = /^(api error|access denied|invalid topics|not found|repo archived|unauthorized|validation failed|status code \d+|unexpected status code \d+|the response from rivozud was not properly structured)/;

test('every tool answers a result or the forge\'s own error, never an error of the server\'s making', async () => {
  const client = await connect();
  const failures = [];
  try {
    const { tools } = await client.listTools();
    for (const tool of tools) {
      const args = argumentsFor(tool, dir);
      try {
        const result = await client.callTool({ name: tool.name, arguments: args });
        text(result);
      } catch (err) {
        if (!(err.code === -32603 && FORGE_ERROR.test(err.message)))
          failures.push(`${tool.name}(${JSON.stringify(args)}): ${err.code} ${err.message}`);
      }
    }
  } finally {
    await client.close();
  }
  assert.deepEqual(failures, []);
});
