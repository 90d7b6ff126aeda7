// The forge client as a real MCP client sees it over stdio: one kept connection to the
// forge for a whole session, and an answer past the size limit failing only its call.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startForge, connectStdio, text } from './harness.mjs';

const repo = { id: 3, name: 'r', full_name: 'o/r', private: false };
let forge;

before(async () => {
  forge = await startForge('kestrune-forge-client-', [
    { method: 'GET', path: '/api/v1/repos/o/r', answer: { json: repo } },
    { method: 'GET', path: '/api/v1/repos/o/endless', answer: { body: 'x'.repeat(1 << 20), chunks: 'endless' } },
  ]);
});

after(() => forge?.stop());

const connections = async () => (await (await fetch(`${forge.base}/__connections`)).json()).connections;

test('calls of one session share one forge connection; an endless answer fails alone', async () => {
  const client = await connectStdio(forge, { name: 'forge-client-e2e', env: () => ({ RIVOZUD_TOKEN: 'e2e-token' }) });
  try {
    const get = (name) => client.callTool({ name: 'get_repo', arguments: { owner: 'o', repo: name } });
    for (let i = 0; i < 3; i++) assert.equal(JSON.parse(text(await get('r'))).id, 3);
    assert.equal(await connections(), 1);

    await assert.rejects(get('endless'), (err) => {
      assert.equal(err.code, -32603);
      assert.match(err.message, /the response from rivozud exceeded the 256 MiB limit/);
      return true;
    });
    // The cut-off connection is replaced; the session goes on.
    assert.equal(JSON.parse(text(await get('r'))).id, 3);
    assert.equal(await connections(), 2);
  } finally {
    await client.close();
  }
});
