// The pull-request tools through a real MCP client over stdio, against the standalone
// fake forge: listed with their descriptions, get_pull_request, the raw diff text, and
// create_pull_request with the EDIT tier open (label names over every page) and closed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startForge, connectStdio, text } from './harness.mjs';

const PULL_TOOLS = {
  get_pull_request: 'Fetch a pull request by its number within a repository.',
  get_pull_request_by_base_head: 'Fetch a pull request by its base and head branch labels.',
  find_pull_request_by_branch: 'Find an open PR whose head is the given branch. Returns null if none.',
  list_pull_request_files: 'List every changed file in a pull request, following pagination.',
  list_pull_request_commits: 'List every commit in a pull request, following pagination.',
  compare_refs: 'Compare two refs. `basehead` is the `base...head` form.',
  get_pull_request_diff: "Download a pull request's raw diff or patch text. `diff_type` is `diff` (default) or `patch`. Returns the raw text, not JSON.",
  list_pull_request_reviews: 'List the reviews on a pull request, following pagination.',
  get_pull_request_review_comments: 'Fetch the inline comments of a single pull-request review by review id.',
  get_pull_request_commit_statuses: 'Fetch every commit status for a SHA via the combined-status endpoint.',
  get_pull_request_template: "Fetch a repository's pull-request template. Returns the decoded text and `is_yaml` flag, or null when none exists.",
  create_pull_request: 'Create a pull request. EDIT tier. Label names are resolved to ids.',
  merge_pull_request: 'Merge a pull request. EDIT tier. `style` is merge|rebase|rebase-merge|squash|fast-forward-only|manually-merged (default merge).',
};

const DIFF = 'diff --git a/x b/x\n+"quoted" \\ and {json}\n';

let forge;

before(async () => {
  forge = await startForge('kestrune-pull-tools-', [
    { method: 'GET', path: '/api/v1/repos/o/r/pulls/7',
      answer: { json: { number: 7, title: 'seven', state: 'open', unknown_field: 1 } } },
    { method: 'GET', path: '/api/v1/repos/o/r/pulls/7.diff',
      answer: { body: DIFF, headers: { 'content-type': 'text/plain' } } },
    { method: 'GET', path: '/api/v1/repos/o/r/labels',
      answer: { json: [{ id: 3, name: 'bug' }], headers: { 'x-total-count': '2' } } },
    { method: 'GET', path: '/api/v1/repos/o/r/labels?page=2',
      answer: { json: [{ id: 8, name: 'docs' }], headers: { 'x-total-count': '2' } } },
    { method: 'POST', path: '/api/v1/repos/o/r/pulls',
      answer: { status: 201, json: { number: 9, title: 'new', state: 'open' } } },
  ]);
});

after(() => forge?.stop());

const connect = (args) => connectStdio(forge, { name: 'pull-tools-e2e', args, env: () => ({ RIVOZUD_TOKEN: 'e2e-token' }) });

async function sentDuring(fn) {
  const before = (await forge.requests()).length;
  const result = await fn();
  return { result, sent: (await forge.requests()).slice(before) };
}

test('the pull-request tools are listed with their descriptions and record schemas', async () => {
  const client = await connect([]);
  try {
    const { tools } = await client.listTools();
    for (const [name, description] of Object.entries(PULL_TOOLS)) {
      const tool = tools.find((t) => t.name === name);
      assert.ok(tool, `${name} is listed`);
      assert.equal(tool.description, description);
    }
    const diff = tools.find((t) => t.name === 'get_pull_request_diff').inputSchema;
    assert.equal(diff.title, 'PullRequestDiffParams');
    assert.deepEqual(diff.required, ['owner', 'repo', 'index']);
    assert.equal(diff.properties.diff_type.default, null);
    const merge = tools.find((t) => t.name === 'merge_pull_request').inputSchema;
    assert.equal(merge.properties.style.description,
      'Merge style: `merge`, `rebase`, `rebase-merge`, `squash`,\n`fast-forward-only`, or `manually-merged`. Defaults to `merge`.');
  } finally {
    await client.close();
  }
});

test('get_pull_request answers the forge record rendered by its definition', async () => {
  const client = await connect([]);
  try {
    const { result, sent } = await sentDuring(() =>
      client.callTool({ name: 'get_pull_request', arguments: { owner: 'o', repo: 'r', index: 7 } }));
    const pr = JSON.parse(text(result));
    assert.equal(pr.number, 7);
    assert.equal(pr.title, 'seven');
    assert.equal(pr.merged, null);
    assert.ok(!('unknown_field' in pr));
    assert.deepEqual(sent.map((r) => `${r.method} ${r.target}`), ['GET /api/v1/repos/o/r/pulls/7']);
  } finally {
    await client.close();
  }
});

test('get_pull_request_diff answers the raw text byte for byte and refuses an unknown type', async () => {
  const client = await connect([]);
  try {
    const { result, sent } = await sentDuring(() =>
      client.callTool({ name: 'get_pull_request_diff', arguments: { owner: 'o', repo: 'r', index: 7 } }));
    assert.equal(text(result), DIFF);
    assert.deepEqual(sent.map((r) => r.target), ['/api/v1/repos/o/r/pulls/7.diff']);

    const refused = await sentDuring(() => assert.rejects(
      client.callTool({ name: 'get_pull_request_diff', arguments: { owner: 'o', repo: 'r', index: 7, diff_type: 'Diff' } }),
      (err) => {
        assert.equal(err.code, -32600);
        assert.match(err.message, /diff_type must be `diff` or `patch`, got `Diff`/);
        return true;
      }));
    assert.equal(refused.sent.length, 0);
  } finally {
    await client.close();
  }
});

test('create_pull_request with --allow-edit resolves label names over every page', async () => {
  const client = await connect(['--allow-edit']);
  try {
    const { result, sent } = await sentDuring(() => client.callTool({
      name: 'create_pull_request',
      arguments: { owner: 'o', repo: 'r', title: 'new', head: 'feature/x', base: 'main', labels: ['docs', 'nope', 'bug'] },
    }));
    assert.equal(JSON.parse(text(result)).number, 9);
    assert.deepEqual(sent.map((r) => `${r.method} ${r.target}`),
      ['GET /api/v1/repos/o/r/labels', 'GET /api/v1/repos/o/r/labels?page=2', 'POST /api/v1/repos/o/r/pulls']);
    assert.equal(sent[2].body,
      '{"assignee":null,"assignees":null,"base":"main","body":null,"due_date":null,"head":"feature/x","labels":[8,3],"milestone":null,"title":"new"}');
  } finally {
    await client.close();
  }
});

test('create_pull_request without the EDIT tier is refused before any request', async () => {
  const client = await connect([]);
  try {
    const { sent } = await sentDuring(() => assert.rejects(
      client.callTool({ name: 'create_pull_request', arguments: { owner: 'o', repo: 'r', title: 't', head: 'h', base: 'b' } }),
      (err) => {
        assert.equal(err.code, -32600);
        assert.match(err.message, /restart serve with --allow-edit/);
        return true;
      }));
    assert.equal(sent.length, 0);
  } finally {
    await client.close();
  }
});
