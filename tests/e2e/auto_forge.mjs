// A forge for the whole-table sweep that needs no script: it answers every request of
// the forge's published API with a plausible success answer taken from the API
// description (the endpoint's lowest 2xx status and the shape of its success schema):
// an empty list with "x-total-count: 0", an empty record, a short text, or no body.
import { createServer } from 'node:http';
import { readFileSync } from 'node:fs';

function compile(template) {
  // "{index}.{diffType}" and "{name}" alike: a placeholder takes one segment's bytes.
  const pattern = template.replace(/[.*+?^$()|[\]\\]/g, '\\$&').replace(/\{[^}]+\}/g, '[^/]+');
  return new RegExp(`^${pattern}$`);
}

function resolve(api, node) {
  while (node && node.$ref) {
    const [, kind, name] = node.$ref.split('/');
    node = api[kind][name];
  }
  return node;
}

// What the success schema says the answer is: 'list', 'record', 'text' or 'none'.
function shapeOf(api, response) {
  const r = resolve(api, response);
  const schema = resolve(api, r?.schema);
  if (!schema) return 'none';
  if (schema.type === 'array') return 'list';
  if (schema.type === 'file' || schema.type === 'string') return 'text';
  return 'record';
}

// `overrides(base)` maps "METHOD /path" to a scripted answer {status, headers, body} where
// a tool needs more than an empty record to go its whole way.
export async function startAutoForge(apiPath, overrides = () => ({})) {
  const api = JSON.parse(readFileSync(apiPath, 'utf8'));
  const routes = [];
  for (const [template, ops] of Object.entries(api.paths)) {
    for (const [method, op] of Object.entries(ops)) {
      if (method === 'parameters') continue;
      const statuses = Object.keys(op.responses ?? {}).map(Number).filter((s) => s >= 200 && s < 300).sort();
      if (!statuses.length) continue;
      routes.push({
        method: method.toUpperCase(), template, regex: compile(template),
        // Literal characters first: "/repos/{owner}/{repo}/pulls/{index}.{diffType}" beats
        // "/repos/{owner}/{repo}/pulls/{index}" only where both match.
        weight: template.replace(/\{[^}]+\}/g, '').length,
        status: statuses[0], shape: shapeOf(api, op.responses[String(statuses[0])]),
      });
    }
  }
  routes.sort((a, b) => b.weight - a.weight);
  const requests = [];
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      const url = new URL(req.url, 'http://forge');
      requests.push({ method: req.method, target: req.url, body });
      const special = scripted[`${req.method} ${url.pathname}`];
      if (special) {
        res.writeHead(special.status ?? 200, special.headers ?? { 'content-type': 'application/json' });
        res.end(special.body ?? '');
        return;
      }
      const path = url.pathname.replace(/^\/api\/v1/, '');
      const route = url.pathname.startsWith('/api/v1/')
        ? routes.find((r) => r.method === req.method && r.regex.test(path)) : undefined;
      if (!route) {
        res.writeHead(404, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ message: `no route for ${req.method} ${url.pathname}` }));
        return;
      }
      switch (route.shape) {
        case 'list':
          res.writeHead(route.status, { 'content-type': 'application/json', 'x-total-count': '0' });
          res.end('[]');
          break;
        case 'record':
          res.writeHead(route.status, { 'content-type': 'application/json' });
          res.end('{}');
          break;
        case 'text':
          res.writeHead(route.status, { 'content-type': 'text/plain' });
          res.end('sweep text\n');
          break;
        default:
          res.writeHead(route.status);
          res.end();
      }
    });
  });
  let scripted = {};
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  scripted = overrides(base);
  return { base, requests, stop: () => server.close() };
}
