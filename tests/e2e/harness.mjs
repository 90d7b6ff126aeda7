// What the end-to-end tests share: the standalone fake forge started on a scripted set
// of routes, waiting for a process's announcement line, a stdio MCP client of a
// kestrune process pointed at the forge, and small readers of what was sent and answered.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

export const KESTRUNE = process.env.KESTRUNE_BINARY;
export const FAKE_FORGE = process.env.FAKE_FORGE_BINARY;

// The match of the first line of `stream` that matches `pattern`; rejected when the
// process exits before one (with `context()` appended, e.g. its stderr so far).
export function waitForLine(child, stream, pattern, context = () => '') {
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: stream });
    lines.on('line', (line) => {
      const m = pattern.exec(line);
      if (m) resolve(m);
    });
    child.once('exit', (code) => reject(new Error(`process exited with ${code}: ${context()}`)));
  });
}

// fake-forge answering `routes`, in a fresh temporary directory named after `prefix`
// (also the place for per-client home directories). stop() ends it and removes the directory.
export async function startForge(prefix, routes) {
  assert.ok(KESTRUNE && FAKE_FORGE, 'KESTRUNE_BINARY and FAKE_FORGE_BINARY must be set');
  const dir = mkdtempSync(join(tmpdir(), prefix));
  const script = join(dir, 'script.json');
  writeFileSync(script, JSON.stringify({ routes }));
  const child = spawn(FAKE_FORGE, [script], { stdio: ['ignore', 'pipe', 'inherit'] });
  const stop = () => {
    child.kill();
    rmSync(dir, { recursive: true, force: true });
  };
  const lines = createInterface({ input: child.stdout });
  // The port is announced on the first line, before anything else.
  const port = await new Promise((resolve, reject) => {
    lines.once('line', (line) => {
      const m = /^PORT (\d+)$/.exec(line);
      if (m) resolve(Number(m[1])); else reject(new Error(`unexpected fake-forge output: ${line}`));
    });
    child.once('exit', (code) => reject(new Error(`fake-forge exited with ${code}`)));
  }).catch((err) => {
    stop();
    throw err;
  });
  const base = `http://127.0.0.1:${port}`;
  return {
    dir,
    base,
    // Every request the forge has received so far: method, target, headers, body.
    async requests() {
      const res = await fetch(`${base}/__requests`);
      return res.json();
    },
    stop,
  };
}

// A connected MCP client of `kestrune serve <args>` over stdio, with its own empty
// home and RIVOZUD_HOST set to the forge; `env(home)` adds variables (and may fill the home).
export async function connectStdio(forge, { name, args = [], env = () => ({}) }) {
  const home = mkdtempSync(join(forge.dir, 'home-'));
  const transport = new StdioClientTransport({
    command: KESTRUNE,
    args: ['serve', ...args],
    env: { PATH: process.env.PATH ?? '', HOME: home, NO_COLOR: '1', RIVOZUD_HOST: `${forge.base}/`, ...env(home) },
    stderr: 'pipe',
  });
  const client = new Client({ name, version: '1.0.0' });
  await client.connect(transport);
  return client;
}

// Everything `client`'s kestrune process writes to stderr from now on, read through the
// returned function (the transport's stream holds what came before this call).
export function captureStderr(client) {
  let log = '';
  client.transport.stderr.on('data', (chunk) => { log += chunk; });
  return () => log;
}

// A recorded request's header, by name in any letter case.
export function header(request, name) {
  const found = request.headers.find(([k]) => k.toLowerCase() === name.toLowerCase());
  return found?.[1];
}

// The one text item of a tool result.
export function text(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
}
