// whoami and get_repo answered to a real MCP client over stdio, against the
// standalone fake forge; credentials from RIVOZUD_TOKEN or from keys.json.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, writeFileSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const KESTRUNE = process.env.KESTRUNE_BINARY;
const FAKE_FORGE = process.env.FAKE_FORGE_BINARY;

const user = { id: 7, login: 'alice', full_name: 'Alice' };
const repo = { id: 3, name: 'r', full_name: 'o/r', private: false };

let dir;
let forge;
let base;

before(async () => {
  assert.ok(KESTRUNE && FAKE_FORGE, 'KESTRUNE_BINARY and FAKE_FORGE_BINARY must be set');
  dir = mkdtempSync(join(tmpdir(), 'kestrune-forge-tools-'));
  const script = join(dir, 'script.json');
  writeFileSync(script, JSON.stringify({
    routes: [
      { method: 'GET', path: '/api/v1/user', answer: { json: user } },
      { method: 'GET', path: '/api/v1/repos/o/r', answer: { json: repo } },
      { method: 'GET', path: '/api/v1/repos/o/gone', answer: { status: 404, json: { message: 'repo does not exist' } } },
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

function header(request, name) {
  const found = request.headers.find(([k]) => k.toLowerCase() === name.toLowerCase());
  return found?.[1];
}

// A connected MCP client of a kestrune process with the given extra environment.
async function connect(env) {
  const home = mkdtempSync(join(dir, 'home-'));
  const transport = new StdioClientTransport({
    command: KESTRUNE,
    args: ['serve'],
    env: { PATH: process.env.PATH ?? '', HOME: home, NO_COLOR: '1', RIVOZUD_HOST: `${base}/`, ...env(home) },
    stderr: 'pipe',
  });
  const client = new Client({ name: 'forge-tools-e2e', version: '1.0.0' });
  await client.connect(transport);
  return client;
}

function text(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
}

test('whoami with RIVOZUD_TOKEN answers the forge user as pretty JSON', async () => {
  const client = await connect(() => ({ RIVOZUD_TOKEN: 'e2e-token' }));
  try {
    const before = (await requests()).length;
    const result = await client.callTool({ name: 'whoami', arguments: {} });
    const answer = JSON.parse(text(result));
    assert.equal(answer.login, 'alice');
    assert.equal(answer.id, 7);
    assert.match(text(result), /^\{\n {2}"/);
    const sent = (await requests()).slice(before);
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
    const key = base.replace('http://', '');
    writeFileSync(join(data, 'keys.json'), JSON.stringify({
      hosts: { [key]: { type: 'Application', name: 'alice', token: 'stored-token' } },
    }));
    return {};
  });
  try {
    const before = (await requests()).length;
    const answer = JSON.parse(text(await client.callTool({ name: 'get_repo', arguments: { owner: 'o', repo: 'r' } })));
    assert.equal(answer.full_name, 'o/r');
    const sent = (await requests()).slice(before);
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
