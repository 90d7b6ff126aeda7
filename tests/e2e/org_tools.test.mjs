// The organisation and team tools through a real MCP client over stdio, against the
// standalone fake forge: get_org, the member test with its same-forge redirect,
// create_team with the EDIT tier (permission folded to the forge's name) and refused
// without it, and create_org sent once when the forge drops its kept connection.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startForge, connectStdio, text, header } from './harness.mjs';

let forge;

before(async () => {
  forge = await startForge('kestrune-org-tools-', [
    { method: 'GET', path: '/api/v1/orgs/o', answer: { json: { id: 3, username: 'o', extra: 'dropped' } } },
    { method: 'GET', path: '/api/v1/orgs/o/members/al', answer: { status: 204 } },
    { method: 'GET', path: '/api/v1/orgs/o/members/bo',
      answer: { status: 303, headers: { Location: '/api/v1/orgs/o/public_members/bo' } } },
    { method: 'GET', path: '/api/v1/orgs/o/public_members/bo', answer: { status: 404 } },
    { method: 'GET', path: '/api/v1/orgs/o/members/cy', answer: { status: 500 } },
    { method: 'POST', path: '/api/v1/orgs/o/teams',
      answer: { status: 201, json: { id: 11, name: 'core', permission: 'write' } } },
    { method: 'GET', path: '/api/v1/user', answer: { json: { id: 1, login: 'al' } } },
    // The first create_org is read and its connection closed unanswered; a copy sent
    // again would be created.
    { method: 'POST', path: '/api/v1/orgs', answers: [{ hang_up: true }, { status: 201, json: { id: 5, username: 'x' } }] },
  ]);
});

after(() => forge?.stop());

const connect = (args) => connectStdio(forge, { name: 'org-tools-e2e', args, env: () => ({ RIVOZUD_TOKEN: 'e2e-token' }) });

async function sentSince(count) {
  return (await forge.requests()).slice(count);
}

test('get_org answers the forge record', async () => {
  const client = await connect([]);
  try {
    const answer = JSON.parse(text(await client.callTool({ name: 'get_org', arguments: { org: 'o' } })));
    assert.equal(answer.id, 3);
    assert.equal(answer.username, 'o');
    assert.equal(answer.website, null);
    assert.equal('extra' in answer, false);
  } finally {
    await client.close();
  }
});

test('is_org_member: 204, a same-forge 303 then 404, and a 500 as an error', async () => {
  const client = await connect([]);
  try {
    const start = (await forge.requests()).length;
    const member = JSON.parse(text(await client.callTool({ name: 'is_org_member', arguments: { org: 'o', username: 'al' } })));
    assert.deepEqual(member, { is_member: true, org: 'o', username: 'al' });
    const redirected = JSON.parse(text(await client.callTool({ name: 'is_org_member', arguments: { org: 'o', username: 'bo' } })));
    assert.deepEqual(redirected, { is_member: false, org: 'o', username: 'bo' });
    await assert.rejects(
      client.callTool({ name: 'is_org_member', arguments: { org: 'o', username: 'cy' } }),
      (err) => {
        assert.equal(err.code, -32603);
        assert.match(err.message, /unexpected status code 500 Internal Server Error/);
        return true;
      },
    );
    const sent = await sentSince(start);
    assert.deepEqual(sent.map((r) => `${r.method} ${r.target}`), [
      'GET /api/v1/orgs/o/members/al',
      'GET /api/v1/orgs/o/members/bo',
      'GET /api/v1/orgs/o/public_members/bo',
      'GET /api/v1/orgs/o/members/cy',
    ]);
    for (const r of sent) assert.equal(header(r, 'authorization'), 'token e2e-token');
  } finally {
    await client.close();
  }
});

test('create_team with --allow-edit sends every member of the option', async () => {
  const client = await connect(['--allow-edit']);
  try {
    const start = (await forge.requests()).length;
    const result = await client.callTool({
      name: 'create_team',
      arguments: { org: 'o', name: 'core', permission: 'Write', includes_all_repositories: false },
    });
    const team = JSON.parse(text(result));
    assert.equal(team.id, 11);
    assert.equal(team.units, null);
    const sent = await sentSince(start);
    assert.deepEqual(sent.map((r) => `${r.method} ${r.target}`), ['POST /api/v1/orgs/o/teams']);
    assert.equal(sent[0].body,
      '{"can_create_org_repo":null,"description":null,"includes_all_repositories":false,"name":"core","permission":"write","units":null,"units_map":null}');
  } finally {
    await client.close();
  }
});

test('create_team without the EDIT tier is refused before any request', async () => {
  const client = await connect([]);
  try {
    const start = (await forge.requests()).length;
    await assert.rejects(
      client.callTool({ name: 'create_team', arguments: { org: 'o', name: 'core', permission: 'owner' } }),
      (err) => {
        assert.equal(err.code, -32600);
        assert.match(err.message, /restart serve with --allow-edit/);
        return true;
      },
    );
    assert.equal((await forge.requests()).length, start);
  } finally {
    await client.close();
  }
});

test('create_org after whoami reaches the forge once when the forge drops the connection', async () => {
  const client = await connect(['--allow-edit']);
  try {
    const start = (await forge.requests()).length;
    await client.callTool({ name: 'whoami', arguments: {} });
    await assert.rejects(
      client.callTool({ name: 'create_org', arguments: { username: 'x' } }),
      (err) => {
        assert.equal(err.code, -32603);
        assert.equal(
          err.message,
          'MCP error -32603: the connection to the forge closed before an answer; the request was not sent again',
        );
        return true;
      },
    );
    const sent = await sentSince(start);
    assert.deepEqual(sent.map((r) => `${r.method} ${r.target}`), ['GET /api/v1/user', 'POST /api/v1/orgs']);
  } finally {
    await client.close();
  }
});
