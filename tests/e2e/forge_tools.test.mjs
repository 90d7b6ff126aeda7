// whoami and get_repo answered to a real MCP client over stdio, against the
// standalone fake forge; credentials from RIVOZUD_TOKEN or from keys.json.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { startForge, connectStdio, header, text } from './harness.mjs';

const user = { id: 7, login: 'alice', full_name: 'Alice' };
const repo = { id: 3, name: 'r', full_name: 'o/r', private: false };

let forge;

before(async () => {
  forge = await startForge('kestrune-forge-tools-', [
    { method: 'GET', path: '/api/v1/user', answer: { json: user } },
    { method: 'GET', path: '/api/v1/repos/o/r', answer: { json: repo } },
    { method: 'GET', path: '/api/v1/repos/o/gone', answer: { status: 404, json: { message: 'repo does not exist' } } },
  ]);
});

after(() => forge?.stop());

// A connected MCP client of a kestrune process with the given extra environment.
const connect = (env) => connectStdio(forge, { name: 'forge-tools-e2e', env });

test('whoami with RIVOZUD_TOKEN answers the forge user as pretty JSON', async () => {
  const client = await connect(() => ({ RIVOZUD_TOKEN: 'e2e-token' }));
  try {
    const before = (await forge.requests()).length;
    const result = await client.callTool({ name: 'whoami', arguments: {} });
    const answer = JSON.parse(text(result));
    assert.equal(answer.login, 'alice');
    assert.equal(answer.id, 7);
    assert.match(text(result), /^\{\n {2}"/);
    const sent = (await forge.requests()).slice(before);
    assert.equal(sent.length, 1);
    assert.equal(sent[0].method, 'GET');
    assert.equal(sent[0].target, '/api/v1/user');
    assert.equal(header(sent[0], 'authorization'), 'token e2e-token');
  } finally {
    await client.close();
  }
});

test('get_repo without a token uses the login stored in keys.json', async () => {
  const client = await connect((home) => {
    const data = join(home, '.local', 'share', 'pallomere');
    mkdirSync(data, { recursive: true });
    const key = forge.base.replace('http://', '');
    writeFileSync(join(data, 'keys.json'), JSON.stringify({
      hosts: { [key]: { type: 'Application', name: 'alice', token: 'stored-token' } },
    }));
    return {};
  });
  try {
    const before = (await forge.requests()).length;
    const answer = JSON.parse(text(await client.callTool({ name: 'get_repo', arguments: { owner: 'o', repo: 'r' } })));
    assert.equal(answer.full_name, 'o/r');
    const sent = (await forge.requests()).slice(before);
    assert.equal(sent.length, 1);
    assert.equal(sent[0].target, '/api/v1/repos/o/r');
    assert.equal(header(sent[0], 'authorization'), 'token stored-token');
    assert.match(header(sent[0], 'user-agent'), /^pallo-client\/0\.8\.1 \(.+\)$/);
  } finally {
    await client.close();
  }
});

test('a forge error reaches the client as -32603', async () => {
  const client = await connect(() => ({ RIVOZUD_TOKEN: 'e2e-token' }));
  try {
    await assert.rejects(
      client.callTool({ name: 'get_repo', arguments: { owner: 'o', repo: 'gone' } }),
      (err) => {
        assert.equal(err.code, -32603);
        assert.match(err.message, /repo does not exist/);
        return true;
      },
    );
  } finally {
    await client.close();
  }
});
