// The user tools through a real MCP client over stdio, against the standalone fake
// forge: get_user and list_my_repos read-only (with the order_by check), upload_ssh_key
// with the EDIT tier open and refused when it is closed, and a refused activity date.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startForge, connectStdio, text } from './harness.mjs';

let forge;

before(async () => {
  forge = await startForge('kestrune-user-tools-', [
    { method: 'GET', path: '/api/v1/users/a%2Fb',
      answer: { json: { id: 7, login: 'a/b', full_name: 'A B', unknown_member: 1 } } },
    { method: 'GET', path: '/api/v1/user/repos',
      answer: { json: [{ id: 1, full_name: 'me/one' }, { id: 2, full_name: 'me/two' }] } },
    { method: 'POST', path: '/api/v1/user/keys',
      answer: { status: 201, json: { id: 5, title: 'laptop', key: 'ssh-ed25519 AAAA', read_only: false } } },
  ]);
});

after(() => forge?.stop());

const connect = (args) => connectStdio(forge, { name: 'user-tools-e2e', args, env: () => ({ RIVOZUD_TOKEN: 'e2e-token' }) });

async function sentSince(before) {
  return (await forge.requests()).slice(before);
}

test('get_user and list_my_repos answer the forge records', async () => {
  const client = await connect([]);
  try {
    const before = (await forge.requests()).length;
    const user = JSON.parse(text(await client.callTool({ name: 'get_user', arguments: { username: 'a/b' } })));
    assert.equal(user.login, 'a/b');
    assert.equal(user.email, null);
    assert.equal('unknown_member' in user, false);

    const repos = JSON.parse(text(await client.callTool({
      name: 'list_my_repos', arguments: { order_by: 'MostStars', page: 2 },
    })));
    assert.deepEqual(repos.map((r) => r.full_name), ['me/one', 'me/two']);

    await assert.rejects(
      client.callTool({ name: 'list_my_repos', arguments: { order_by: 'stars' } }),
      (err) => {
        assert.equal(err.code, -32600);
        assert.equal(err.message, 'MCP error -32600: unknown order_by `stars`; expected one of '
          + 'name|id|newest|oldest|recentupdate|leastupdate|alphabetically|reversealphabetically|size|reversesize|'
          + 'gitsize|reversegitsize|lfssize|reverselfssize|moststars|feweststars|mostforks|fewestforks');
        return true;
      },
    );
    const sent = await sentSince(before);
    assert.deepEqual(sent.map((r) => `${r.method} ${r.target}`), [
      'GET /api/v1/users/a%2Fb',
      'GET /api/v1/user/repos?order_by=moststars&page=2&limit=50',
    ]);
  } finally {
    await client.close();
  }
});

test('upload_ssh_key with --allow-edit sends every member of the key option', async () => {
  const client = await connect(['--allow-edit']);
  try {
    const before = (await forge.requests()).length;
    const key = JSON.parse(text(await client.callTool({
      name: 'upload_ssh_key', arguments: { title: 'laptop', key: 'ssh-ed25519 AAAA' },
    })));
    assert.equal(key.id, 5);
    assert.equal(key.fingerprint, null);
    const sent = await sentSince(before);
    assert.deepEqual(sent.map((r) => `${r.method} ${r.target}`), ['POST /api/v1/user/keys']);
    assert.equal(sent[0].body, '{"key":"ssh-ed25519 AAAA","read_only":null,"title":"laptop"}');
  } finally {
    await client.close();
  }
});

test('upload_ssh_key without the EDIT tier and a bad activity date send nothing', async () => {
  const client = await connect([]);
  try {
    const before = (await forge.requests()).length;
    await assert.rejects(
      client.callTool({ name: 'upload_ssh_key', arguments: { title: 't', key: 'k' } }),
      (err) => {
        assert.equal(err.code, -32600);
        assert.match(err.message, /restart serve with --allow-edit/);
        return true;
      },
    );
    await assert.rejects(
      client.callTool({ name: 'list_user_activity', arguments: { username: 'u', date: '2023-02-29' } }),
      (err) => {
        assert.equal(err.code, -32600);
        assert.match(err.message, /invalid date \(expected YYYY-MM-DD\): day was not in range$/);
        return true;
      },
    );
    assert.equal((await forge.requests()).length, before);
  } finally {
    await client.close();
  }
});
