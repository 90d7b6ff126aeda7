// The repository settings tools through a real MCP client over stdio, against the
// standalone fake forge: create_repo_label and create_hook with the EDIT tier open,
// delete_tag with the DELETE tier open, and hook secrets kept out of the log even at
// the most verbose level.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startForge, connectStdio, captureStderr, text } from './harness.mjs';

const SECRET = 'hook-s3cr3t-e2e';

let forge;

before(async () => {
  forge = await startForge('kestrune-repo-settings-', [
    { method: 'POST', path: '/api/v1/repos/o/r/labels',
      answer: { status: 201, json: { id: 11, name: 'bug', color: '00aabb', description: '', exclusive: false } } },
    { method: 'POST', path: '/api/v1/repos/o/r/hooks',
      answer: { status: 201, json: { id: 5, type: 'gitea', active: true, authorization_header: `Bearer ${SECRET}`,
        config: { content_type: 'json', url: 'https://hooks.example/in', secret: SECRET } } } },
    { method: 'POST', path: '/api/v1/repos/o/bad/hooks',
      answer: { status: 404, json: { message: 'repository not found' } } },
    { method: 'DELETE', path: '/api/v1/repos/o/r/tags/release%2F1.0', answer: { status: 204 } },
  ]);
});

after(() => forge?.stop());

const connect = (args) =>
  connectStdio(forge, { name: 'repo-settings-e2e', args, env: () => ({ RIVOZUD_TOKEN: 'e2e-token' }) });

// What the forge received since `before` requests.
async function sentSince(before) {
  return (await forge.requests()).slice(before);
}

test('create_repo_label sends the full label option and answers the label', async () => {
  const client = await connect(['--allow-edit']);
  try {
    const before = (await forge.requests()).length;
    const result = await client.callTool({
      name: 'create_repo_label', arguments: { owner: 'o', repo: 'r', name: 'bug', color: '#00aabb' },
    });
    assert.equal(JSON.parse(text(result)).id, 11);
    const sent = await sentSince(before);
    assert.deepEqual(sent.map((r) => `${r.method} ${r.target}`), ['POST /api/v1/repos/o/r/labels']);
    assert.equal(sent[0].body,
      '{"color":"#00aabb","description":null,"exclusive":null,"is_archived":null,"name":"bug"}');
  } finally {
    await client.close();
  }
});

test('create_hook sends an active hook with the parsed URL; refusals send nothing', async () => {
  const client = await connect(['--allow-edit']);
  try {
    const before = (await forge.requests()).length;
    const result = await client.callTool({
      name: 'create_hook',
      arguments: { owner: 'o', repo: 'r', type: 'gitea', url: 'HTTPS://Hooks.Example/in', events: ['push'] },
    });
    assert.equal(JSON.parse(text(result)).id, 5);
    const sent = await sentSince(before);
    assert.equal(sent.length, 1);
    assert.deepEqual(JSON.parse(sent[0].body), {
      active: true, authorization_header: null, branch_filter: null,
      config: { content_type: 'json', url: 'https://hooks.example/in' },
      events: ['push'], is_system_webhook: null, type: 'gitea',
    });

    await assert.rejects(
      client.callTool({ name: 'create_hook', arguments: { owner: 'o', repo: 'r', type: 'gitea', url: 'hooks.example' } }),
      (err) => {
        assert.equal(err.code, -32600);
        assert.match(err.message, /invalid webhook url: relative URL without a base/);
        return true;
      },
    );
    assert.equal((await forge.requests()).length, before + 1);
  } finally {
    await client.close();
  }
});

test('delete_tag with --allow-delete deletes the encoded tag and answers the outcome', async () => {
  const client = await connect(['--allow-delete']);
  try {
    const before = (await forge.requests()).length;
    const result = await client.callTool({ name: 'delete_tag', arguments: { owner: 'o', repo: 'r', name: 'release/1.0' } });
    assert.equal(text(result), '{\n  "deleted": true,\n  "name": "release/1.0"\n}');
    const sent = await sentSince(before);
    assert.deepEqual(sent.map((r) => `${r.method} ${r.target}`), ['DELETE /api/v1/repos/o/r/tags/release%2F1.0']);
  } finally {
    await client.close();
  }
});

test('hook secrets reach neither the log nor an error text', async () => {
  const client = await connectStdio(forge, { name: 'repo-settings-secrets', args: ['--allow-edit'],
    env: () => ({ RIVOZUD_TOKEN: 'e2e-token', KESTRUNE_LOG: 'trace' }) });
  const log = captureStderr(client);
  try {
    const url = `https://ops:${SECRET}@hooks.example/in`;
    const created = await client.callTool({ name: 'create_hook', arguments: { owner: 'o', repo: 'r', type: 'gitea', url } });
    // The forge's own record carries its secrets back to the caller.
    assert.equal(JSON.parse(text(created)).config.secret, SECRET);
    for (const args of [{ repo: 'bad', url }, { repo: 'r', url: `https://ops:${SECRET}@[::1/` }]) {
      await assert.rejects(
        client.callTool({ name: 'create_hook', arguments: { owner: 'o', type: 'gitea', ...args } }),
        (err) => {
          assert.ok(!err.message.includes(SECRET), err.message);
          return true;
        },
      );
    }
  } finally {
    await client.close();
  }
  assert.match(log(), /write policy/);
  assert.ok(!log().includes(SECRET), log());
});
