// The built kestrune driven over stdio by the official MCP TypeScript client:
// handshake, identity, tool listing, an unknown tool, and a clean exit.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { McpError } from '@modelcontextprotocol/sdk/types.js';

const KESTRUNE = process.env.KESTRUNE_BINARY;

test('a stdio session from handshake to a clean exit', async () => {
  assert.ok(KESTRUNE, 'KESTRUNE_BINARY must be set');
  const home = mkdtempSync(join(tmpdir(), 'kestrune-stdio-'));
  const transport = new StdioClientTransport({
    command: KESTRUNE,
    args: ['serve'],
    // Loopback only; no tool below reaches the forge.
    env: { PATH: process.env.PATH, HOME: home, RIVOZUD_HOST: 'http://127.0.0.1:9/', NO_COLOR: '1' },
    stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr.on('data', (chunk) => { stderr += chunk; });
  const client = new Client({ name: 'kestrune-e2e', version: '1.0.0' });

  try {
    await client.connect(transport);
    const child = transport._process;
    const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));

    assert.deepEqual(client.getServerVersion(), { name: 'kestrune', version: '0.2.3' });
    assert.deepEqual(client.getServerCapabilities(), { tools: {} });
    const instructions = client.getInstructions();
    assert.ok(instructions.startsWith('Rivozud operations for the host set by RIVOZUD_HOST.'), instructions);
    assert.ok(!instructions.includes('\n'));

    const { tools, nextCursor } = await client.listTools();
    assert.equal(nextCursor, undefined);
    const names = tools.map((t) => t.name);
    assert.deepEqual(names, [...names].sort());
    for (const t of tools) assert.equal(t.inputSchema.type, 'object', t.name);

    await assert.rejects(client.callTool({ name: 'no_such_tool', arguments: {} }), (err) => {
      assert.ok(err instanceof McpError);
      assert.equal(err.code, -32602);
      assert.match(err.message, /tool not found/);
      return true;
    });
    assert.deepEqual(await client.ping(), {});

    await client.close();
    assert.deepEqual(await exited, { code: 0, signal: null });
    assert.match(stderr, /INFO kestrune: write policy edit=false delete=false\n/);
    assert.match(stderr, /INFO kestrune: starting kestrune on stdio host=http:\/\/127\.0\.0\.1:9\/\n/);
    assert.doesNotMatch(stderr, /Error:/);
  } finally {
    await client.close().catch(() => {});
    rmSync(home, { recursive: true, force: true });
  }
});
