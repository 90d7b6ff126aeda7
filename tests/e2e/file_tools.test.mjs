// The file tools through a real MCP client over stdio, against the standalone fake
// forge: an attachment uploaded from base64 `content` reaches the forge byte for byte,
// and its download lands in the requested file with exactly those bytes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { startForge, connectStdio, header, text } from './harness.mjs';

// Every byte value, twice: binary content, not text.
const BYTES = Buffer.from([...Array(512).keys()].map((i) => i % 256));
const ATTACHMENT = {
  id: 11, name: 'data.bin', size: BYTES.length, uuid: 'abc',
  browser_download_url: '{{base}}/attachments/abc',
};

let forge;

before(async () => {
  forge = await startForge('kestrune-file-tools-', [
    { method: 'POST', path: '/api/v1/repos/o/r/issues/3/assets', answer: { status: 201, json: ATTACHMENT } },
    { method: 'GET', path: '/api/v1/repos/o/r/issues/3/assets', answer: { json: [ATTACHMENT] } },
    { method: 'GET', path: '/attachments/abc', answer: { base64: BYTES.toString('base64') } },
  ]);
});

after(() => forge?.stop());

test('an attachment uploaded from content downloads to a file with the same bytes', async () => {
  const client = await connectStdio(forge, {
    name: 'file-tools-e2e', args: ['--allow-edit'], env: () => ({ RIVOZUD_TOKEN: 'e2e-token' }),
  });
  try {
    const added = await client.callTool({
      name: 'add_issue_attachment',
      arguments: { owner: 'o', repo: 'r', index: 3, content: `${BYTES.toString('base64')}\n`, filename: 'data.bin' },
    });
    assert.equal(JSON.parse(text(added)).id, 11);

    const dest = join(forge.dir, 'out', 'sub', 'data.bin');
    const downloaded = await client.callTool({
      name: 'download_issue_attachment',
      arguments: { owner: 'o', repo: 'r', index: 3, asset_id: 11, dest_path: dest },
    });
    assert.deepEqual(JSON.parse(text(downloaded)), { bytes: BYTES.length, filename: 'data.bin', path: dest });
    assert.deepEqual(readFileSync(dest), BYTES);
    assert.deepEqual(readdirSync(join(forge.dir, 'out', 'sub')), ['data.bin']);

    const sent = await forge.requests();
    const upload = sent.find((r) => r.method === 'POST');
    assert.equal(upload.target, '/api/v1/repos/o/r/issues/3/assets?name=data.bin');
    const body = Buffer.from(upload.body_base64, 'base64');
    assert.ok(body.includes(Buffer.concat([Buffer.from('filename="file"\r\n\r\n'), BYTES, Buffer.from('\r\n')])));
    const download = sent.find((r) => r.target === '/attachments/abc');
    assert.equal(header(download, 'authorization'), 'token e2e-token');
  } finally {
    await client.close();
  }
});
