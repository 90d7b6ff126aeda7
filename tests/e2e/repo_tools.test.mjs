// The repository tools through a real MCP client over stdio, against the standalone
// fake forge: create_user_repo with the EDIT tier open, get_raw_file answering the
// file's text as it stands, and migrate_repo keeping the source's credentials out of
// the error text and of every log line (at the most verbose level).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startForge, connectStdio, captureStderr, text } from './harness.mjs';

let forge;

before(async () => {
  forge = await startForge('kestrune-repo-tools-', [
    { method: 'POST', path: '/api/v1/user/repos',
      answer: { status: 201, json: { id: 5, name: 'n', full_name: 'me/n', private: true, extra: 1 } } },
    { method: 'GET', path: '/api/v1/repos/o/r/raw/docs%2Fnotes.md',
      answer: { body: '\uFEFF# Notes\n\nnon-ASCII: é ✓\n' } },
    { method: 'POST', path: '/api/v1/repos/migrate',
      answer: { status: 422, json: { message: 'cannot clone with token e2e-source-token' } } },
  ]);
});

after(() => forge?.stop());

const connect = (args) => connectStdio(forge, { name: 'repo-tools-e2e', args, env: () => ({ RIVOZUD_TOKEN: 'e2e-token' }) });

test('create_user_repo with --allow-edit sends the whole option body and answers the repository', async () => {
  const client = await connect(['--allow-edit']);
  try {
    const before = (await forge.requests()).length;
    const result = await client.callTool({ name: 'create_user_repo', arguments: { name: 'n', org: 'acme', private: true } });
    const repo = JSON.parse(text(result));
    assert.equal(repo.full_name, 'me/n');
    assert.equal(repo.private, true);
    assert.equal('extra' in repo, false);
    const sent = (await forge.requests()).slice(before);
    assert.deepEqual(sent.map((r) => `${r.method} ${r.target}`), ['POST /api/v1/user/repos']);
    assert.equal(sent[0].body,
      '{"auto_init":null,"default_branch":null,"description":null,"gitignores":null,"issue_labels":null,'
      + '"license":null,"name":"n","object_format_name":null,"private":true,"readme":null,"template":null,'
      + '"trust_model":null}');
  } finally {
    await client.close();
  }
});

test('get_raw_file answers the file as it stands, the path as one segment', async () => {
  const client = await connect([]);
  try {
    const before = (await forge.requests()).length;
    const result = await client.callTool({ name: 'get_raw_file', arguments: { owner: 'o', repo: 'r', filepath: 'docs/notes.md' } });
    assert.equal(text(result), '\uFEFF# Notes\n\nnon-ASCII: é ✓\n');
    const sent = (await forge.requests()).slice(before);
    assert.deepEqual(sent.map((r) => `${r.method} ${r.target}`), ['GET /api/v1/repos/o/r/raw/docs%2Fnotes.md']);
  } finally {
    await client.close();
  }
});

test('migrate_repo keeps the source credentials out of the error and the trace log', async () => {
  const client = await connectStdio(forge, { name: 'repo-tools-e2e', args: ['--allow-edit'],
    env: () => ({ RIVOZUD_TOKEN: 'e2e-token', KESTRUNE_LOG: 'trace' }) });
  const log = captureStderr(client);
  try {
    await assert.rejects(
      client.callTool({ name: 'migrate_repo', arguments: {
        clone_addr: 'https://bob:e2e-url-secret@example.org/x.git', repo_name: 'x',
        auth_password: 'e2e-source-password', auth_token: 'e2e-source-token' } }),
      (err) => {
        assert.equal(err.code, -32603);
        assert.equal(err.message, 'MCP error -32603: validation failed: cannot clone with token [redacted]');
        return true;
      },
    );
    const sent = (await forge.requests()).at(-1);
    assert.equal(JSON.parse(sent.body).auth_password, 'e2e-source-password');
  } finally {
    await client.close();
  }
  assert.match(log(), /TRACE|DEBUG|INFO/);
  for (const secret of ['e2e-source-password', 'e2e-source-token', 'e2e-url-secret', 'e2e-token'])
    assert.equal(log().includes(secret), false, `${secret} appears in the log`);
});
