// The package and action tools through a real MCP client over stdio, against the
// standalone fake forge: list_packages with a type filter, create_repo_variable and
// create_repo_secret with the EDIT tier open; with logging at trace, the secret's value
// reaches the forge and nothing else (neither the answer nor standard error).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startForge, connectStdio, captureStderr, text } from './harness.mjs';

const SECRET = 'e2e-secret-value-7f3a9c';
let forge;

before(async () => {
  forge = await startForge('kestrune-action-tools-', [
    { method: 'GET', path: '/api/v1/packages/acme',
      answer: { json: [{ id: 1, name: 'left-pad', type: 'npm', version: '1.0.0' }], headers: { 'x-total-count': '1' } } },
    { method: 'POST', path: '/api/v1/repos/o/r/actions/variables/REGION', answer: { status: 201 } },
    { method: 'PUT', path: '/api/v1/repos/o/r/actions/secrets/DEPLOY_KEY', answer: { status: 201 } },
  ]);
});

after(() => forge?.stop());

const connect = (args, env = {}) =>
  connectStdio(forge, { name: 'action-tools-e2e', args, env: () => ({ RIVOZUD_TOKEN: 'e2e-token', ...env }) });

async function sentSince(before) {
  return (await forge.requests()).slice(before);
}

test('list_packages sends the type in lower case and answers the packages', async () => {
  const client = await connect([]);
  try {
    const before = (await forge.requests()).length;
    const result = await client.callTool({ name: 'list_packages', arguments: { owner: 'acme', type: 'NPM' } });
    const answer = JSON.parse(text(result));
    assert.deepEqual(answer.map((p) => p.name), ['left-pad']);
    assert.deepEqual(Object.keys(answer[0]),
      ['created_at', 'creator', 'html_url', 'id', 'name', 'owner', 'repository', 'type', 'version']);
    assert.deepEqual((await sentSince(before)).map((r) => `${r.method} ${r.target}`),
      ['GET /api/v1/packages/acme?type=npm']);
  } finally {
    await client.close();
  }
});

test('create_repo_variable and create_repo_secret write with the EDIT tier open; the secret stays out of logs and answers', async () => {
  const client = await connect(['--allow-edit'], { KESTRUNE_LOG: 'trace' });
  const stderr = captureStderr(client);
  try {
    const before = (await forge.requests()).length;
    const variable = await client.callTool({
      name: 'create_repo_variable', arguments: { owner: 'o', repo: 'r', name: 'REGION', value: 'eu-west' } });
    assert.deepEqual(JSON.parse(text(variable)), { created: true, name: 'REGION' });

    const secret = await client.callTool({
      name: 'create_repo_secret', arguments: { owner: 'o', repo: 'r', name: 'DEPLOY_KEY', data: SECRET } });
    assert.equal(text(secret), '{\n  "created": true,\n  "name": "DEPLOY_KEY"\n}');

    const sent = await sentSince(before);
    assert.deepEqual(sent.map((r) => `${r.method} ${r.target}`), [
      'POST /api/v1/repos/o/r/actions/variables/REGION',
      'PUT /api/v1/repos/o/r/actions/secrets/DEPLOY_KEY',
    ]);
    assert.deepEqual(JSON.parse(sent[0].body), { value: 'eu-west' });
    assert.deepEqual(JSON.parse(sent[1].body), { data: SECRET });
  } finally {
    await client.close();
  }
  assert.ok(stderr().length > 0, 'trace logging wrote something');
  assert.ok(!stderr().includes(SECRET), 'the secret value never reaches a log line');
});
