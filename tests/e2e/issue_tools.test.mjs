// The issue tools through a real MCP client over stdio, against the standalone fake
// forge: listed with their descriptions, list_issues read-only, create_issue with the
// EDIT tier open (label names resolved to ids) and refused when it is closed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startForge, connectStdio, text } from './harness.mjs';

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

let forge;

before(async () => {
  forge = await startForge('kestrune-issue-tools-', [
    { method: 'GET', path: '/api/v1/repos/o/r/issues',
      answer: { json: [{ number: 1, title: 'first', state: 'open' }, { number: 2, title: 'a PR', pull_request: { merged: false } }] } },
    { method: 'GET', path: '/api/v1/repos/o/r/labels',
      answer: { json: [{ id: 3, name: 'bug' }, { id: 4, name: 'Bug' }], headers: { 'x-total-count': '2' } } },
    { method: 'POST', path: '/api/v1/repos/o/r/issues',
      answer: { status: 201, json: { number: 9, title: 'new', state: 'open' } } },
  ]);
});

after(() => forge?.stop());

const connect = (args) => connectStdio(forge, { name: 'issue-tools-e2e', args, env: () => ({ RIVOZUD_TOKEN: 'e2e-token' }) });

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
    const before = (await forge.requests()).length;
    const result = await client.callTool({
      name: 'list_issues',
      arguments: { owner: 'o', repo: 'r', state: 'Closed', assignee: 'alice', labels: 'bug,ui' },
    });
    const answer = JSON.parse(text(result));
    assert.deepEqual(answer.map((i) => i.number), [1, 2]);
    assert.equal(answer[1].pull_request.merged, false);
    const sent = (await forge.requests()).slice(before);
    assert.deepEqual(sent.map((r) => `${r.method} ${r.target}`),
      ['GET /api/v1/repos/o/r/issues?state=open&labels=bug%2Cui&assigned_by=alice']);
  } finally {
    await client.close();
  }
});

test('create_issue with --allow-edit resolves label names and creates the issue', async () => {
  const client = await connect(['--allow-edit']);
  try {
    const before = (await forge.requests()).length;
    const result = await client.callTool({
      name: 'create_issue',
      arguments: { owner: 'o', repo: 'r', title: 'new', labels: ['Bug', 'missing', 'bug', 'Bug'] },
    });
    assert.equal(JSON.parse(text(result)).number, 9);
    const sent = (await forge.requests()).slice(before);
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
    const before = (await forge.requests()).length;
    await assert.rejects(
      client.callTool({ name: 'create_issue', arguments: { owner: 'o', repo: 'r', title: 'x' } }),
      (err) => {
        assert.equal(err.code, -32600);
        assert.match(err.message, /restart serve with --allow-edit/);
        return true;
      },
    );
    assert.equal((await forge.requests()).length, before);
  } finally {
    await client.close();
  }
});
