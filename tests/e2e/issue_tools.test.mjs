// The issue tools through a real MCP client over stdio, against the standalone fake
// forge: listed with their descriptions, list_issues read-only, create_issue with the
// EDIT tier open (label names resolved to ids) and refused when it is closed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const KESTRUNE = process.env.KESTRUNE_BINARY;
const FAKE_FORGE = process.env.FAKE_FORGE_BINARY;

const ISSUE_TOOLS = {
  list_issues: 'List one page of issues in a repository. Filters: `state` (open|closed|all, default open), `labels`, `milestones`, `assignee`.',
  list_all_issues: 'List every issue in a repository, following pagination. Filters: `state` (open|closed|all, default open), `labels`, `milestones`, `assignee`.',
  get_issue: 'Fetch a single issue by its number within a repository.',
  create_issue: 'Create a new issue. EDIT tier. Label names are resolved to ids.',
  edit_issue: 'Edit an issue. EDIT tier. Only the fields you set change.',
  list_issue_comments: 'List the comments on an issue. Optional `since`/`before` are RFC 3339 timestamps.',
  create_issue_comment: 'Add a comment to an issue. EDIT tier.',
  edit_issue_comment: 'Edit an issue comment by its comment id (not the issue number). EDIT tier.',
  get_issue_templates: "List a repository's issue templates.",
  get_issue_config: "Fetch a repository's issue config (blank-issue policy, contact links).",
  set_issue_labels: "Add/remove labels on an issue or PR by name. EDIT tier. Returns the `add` names that don't exist under `unknown_labels`.",
};

let dir;
let forge;
let base;

before(async () => {
  assert.ok(KESTRUNE && FAKE_FORGE, 'KESTRUNE_BINARY and FAKE_FORGE_BINARY must be set');
  dir = mkdtempSync(join(tmpdir(), 'kestrune-issue-tools-'));
  const script = join(dir, 'script.json');
  writeFileSync(script, JSON.stringify({
    routes: [
      { method: 'GET', path: '/api/v1/repos/o/r/issues',
        answer: { json: [{ number: 1, title: 'first', state: 'open' }, { number: 2, title: 'a PR', pull_request: { merged: false } }] } },
      { method: 'GET', path: '/api/v1/repos/o/r/labels',
        answer: { json: [{ id: 3, name: 'bug' }, { id: 4, name: 'Bug' }] } },
      { method: 'POST', path: '/api/v1/repos/o/r/issues',
        answer: { status: 201, json: { number: 9, title: 'new', state: 'open' } } },
    ],
  }));
  forge = spawn(FAKE_FORGE, [script], { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = createInterface({ input: forge.stdout });
  const port = await new Promise((resolve, reject) => {
    lines.once('line', (line) => {
      const m = /^PORT (\d+)$/.exec(line);
      if (m) resolve(Number(m[1])); else reject(new Error(`unexpected fake-forge output: ${line}`));
    });
    forge.once('exit', (code) => reject(new Error(`fake-forge exited with ${code}`)));
  });
  base = `http://127.0.0.1:${port}`;
});

after(() => {
  forge?.kill();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

async function requests() {
  const res = await fetch(`${base}/__requests`);
  return res.json();
}

async function connect(args) {
  const home = mkdtempSync(join(dir, 'home-'));
  const transport = new StdioClientTransport({
    command: KESTRUNE,
    args: ['serve', ...args],
    env: { PATH: process.env.PATH ?? '', HOME: home, NO_COLOR: '1', RIVOZUD_HOST: `${base}/`, RIVOZUD_TOKEN: 'e2e-token' },
    stderr: 'pipe',
  });
  const client = new Client({ name: 'issue-tools-e2e', version: '1.0.0' });
  await client.connect(transport);
  return client;
}

function text(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
}

test('the issue tools are listed with their descriptions and record schemas', async () => {
  const client = await connect([]);
  try {
    const { tools } = await client.listTools();
    for (const [name, description] of Object.entries(ISSUE_TOOLS)) {
      const tool = tools.find((t) => t.name === name);
      assert.ok(tool, `${name} is listed`);
      assert.equal(tool.description, description);
      assert.deepEqual(Object.keys(tool).sort(), ['description', 'inputSchema', 'name']);
    }
    const create = tools.find((t) => t.name === 'create_issue');
    assert.equal(create.inputSchema.title, 'CreateIssueParams');
    assert.deepEqual(create.inputSchema.required, ['owner', 'repo', 'title']);
    const labels = tools.find((t) => t.name === 'set_issue_labels');
    assert.deepEqual(labels.inputSchema.properties.rm.default, []);
  } finally {
    await client.close();
  }
});

test('list_issues sends the filters as the forge query and answers the issues', async () => {
  const client = await connect([]);
  try {
    const before = (await requests()).length;
    const result = await client.callTool({
      name: 'list_issues',
      arguments: { owner: 'o', repo: 'r', state: 'Closed', assignee: 'alice', labels: 'bug,ui' },
    });
    const answer = JSON.parse(text(result));
    assert.deepEqual(answer.map((i) => i.number), [1, 2]);
    assert.equal(answer[1].pull_request.merged, false);
    const sent = (await requests()).slice(before);
    assert.deepEqual(sent.map((r) => `${r.method} ${r.target}`),
      ['GET /api/v1/repos/o/r/issues?state=open&labels=bug%2Cui&assigned_by=alice']);
  } finally {
    await client.close();
  }
});

test('create_issue with --allow-edit resolves label names and creates the issue', async () => {
  const client = await connect(['--allow-edit']);
  try {
    const before = (await requests()).length;
    const result = await client.callTool({
      name: 'create_issue',
      arguments: { owner: 'o', repo: 'r', title: 'new', labels: ['Bug', 'missing', 'bug', 'Bug'] },
    });
    assert.equal(JSON.parse(text(result)).number, 9);
    const sent = (await requests()).slice(before);
    assert.deepEqual(sent.map((r) => `${r.method} ${r.target}`),
      ['GET /api/v1/repos/o/r/labels', 'POST /api/v1/repos/o/r/issues']);
    assert.deepEqual(JSON.parse(sent[1].body), {
      assignee: null, assignees: null, body: null, closed: null, due_date: null,
      labels: [4, 3], milestone: null, ref: null, title: 'new',
    });
  } finally {
    await client.close();
  }
});

test('create_issue without the EDIT tier is refused before any request', async () => {
  const client = await connect([]);
  try {
    const before = (await requests()).length;
    await assert.rejects(
      client.callTool({ name: 'create_issue', arguments: { owner: 'o', repo: 'r', title: 'x' } }),
      (err) => {
        assert.equal(err.code, -32600);
        assert.match(err.message, /restart serve with --allow-edit/);
        return true;
      },
    );
    assert.equal((await requests()).length, before);
  } finally {
    await client.close();
  }
});
