// kestrune over streamable HTTP, driven by the official MCP client against the
// standalone fake forge: handshake with the bearer token, tools, a call, DELETE.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { KESTRUNE, startForge, waitForLine } from './harness.mjs';

const TOKEN = 'http-e2e-token';

let forge;
let server;
let serverExit;
let stderr = '';
let endpoint;

before(async () => {
  forge = await startForge('kestrune-http-', [
    { method: 'GET', path: '/api/v1/user', answer: { json: { id: 7, login: 'alice', full_name: 'Alice' } } },
  ]);

  server = spawn(KESTRUNE, ['serve'], {
    stdio: ['ignore', 'ignore', 'pipe'],
    env: {
      PATH: process.env.PATH ?? '', HOME: forge.dir, NO_COLOR: '1',
      MCP_TRANSPORT: 'HTTP', MCP_HTTP_TOKEN: TOKEN, MCP_HTTP_ADDR: '127.0.0.1:0',
      RIVOZUD_HOST: `${forge.base}/`, RIVOZUD_TOKEN: 'forge-token',
    },
  });
  server.stderr.on('data', (chunk) => { stderr += chunk; });
  serverExit = new Promise((resolve) => server.once('exit', (code, signal) => resolve({ code, signal })));
  const [, port] = await waitForLine(server, server.stderr,
    /starting kestrune on http addr=127\.0\.0\.1:(\d+) endpoint="\/mcp"/, () => stderr);
  endpoint = new URL(`http://127.0.0.1:${port}/mcp`);
});

after(async () => {
  server?.kill('SIGKILL');
  forge?.stop();
});

function client() {
  const transport = new StreamableHTTPClientTransport(endpoint, {
    requestInit: { headers: { Authorization: `Bearer ${TOKEN}` } },
  });
  return { client: new Client({ name: 'http-e2e', version: '1.0.0' }), transport };
}

test('handshake, tools/list, tools/call and DELETE; the deleted session is gone', async () => {
  const { client: c, transport } = client();
  await c.connect(transport);
  try {
    assert.equal(c.getServerVersion()?.name, 'kestrune');
    const sessionId = transport.sessionId;
    assert.match(sessionId, /^[\x21-\x7e]+$/);

    const { tools } = await c.listTools();
    const names = tools.map((t) => t.name);
    assert.ok(names.includes('whoami'));
    assert.deepEqual([...names].sort(), names);

    const result = await c.callTool({ name: 'whoami', arguments: {} });
    assert.equal(JSON.parse(result.content[0].text).login, 'alice');
    const sent = await forge.requests();
    assert.equal(sent.at(-1).target, '/api/v1/user');

    await transport.terminateSession();
    const reused = await fetch(endpoint, {
      method: 'POST',
      headers: {
        Authorization: `Bearer ${TOKEN}`, 'Content-Type': 'application/json',
        Accept: 'application/json, text/event-stream', 'Mcp-Session-Id': sessionId,
      },
      body: JSON.stringify({ jsonrpc: '2.0', id: 9, method: 'ping' }),
    });
    assert.equal(reused.status, 404);
    assert.equal(await reused.text(), 'Not Found: Session not found');
  } finally {
    await c.close();
  }
});

test('a client without the bearer token is refused with 401', async () => {
  const transport = new StreamableHTTPClientTransport(endpoint);
  const c = new Client({ name: 'http-e2e-anonymous', version: '1.0.0' });
  await assert.rejects(c.connect(transport), (err) => {
    assert.equal(err.code, 401);
    return true;
  });
  await c.close().catch(() => {});
});

test('SIGTERM stops the server with status 0 and the shutdown line', async () => {
  server.kill('SIGTERM');
  const { code } = await serverExit;
  assert.equal(code, 0, stderr);
  assert.match(stderr, /INFO kestrune::http: shutdown signal received, stopping http server\n/);
  assert.doesNotMatch(stderr, new RegExp(TOKEN));
});
