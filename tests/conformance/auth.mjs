// Preloaded into the conformance suite (node --import): adds kestrune's bearer token
// to every request the suite sends to the server under test, since the suite itself
// sends none. Covers global fetch and undici's request (the DNS-rebinding scenario).
import { createRequire } from 'node:module';

const target = new URL(process.env.KESTRUNE_CONFORMANCE_URL);
const token = process.env.KESTRUNE_CONFORMANCE_TOKEN;
const authorization = `Bearer ${token}`;

function sameOrigin(url) {
  try {
    return new URL(String(url)).origin === target.origin;
  } catch {
    return false;
  }
}

const originalFetch = globalThis.fetch;
globalThis.fetch = (input, init = {}) => {
  const url = input instanceof Request ? input.url : input;
  if (!sameOrigin(url)) return originalFetch(input, init);
  const headers = new Headers(init.headers ?? (input instanceof Request ? input.headers : undefined));
  if (!headers.has('authorization')) headers.set('authorization', authorization);
  return originalFetch(input, { ...init, headers });
};

// undici's request() goes through the global dispatcher, shared by every copy of undici.
const require = createRequire(import.meta.resolve('@modelcontextprotocol/conformance/package.json'));
const { Agent, setGlobalDispatcher } = require('undici');

function withAuthorization(headers) {
  if (headers == null) return { authorization };
  if (Array.isArray(headers)) {
    for (let i = 0; i < headers.length; i += 2) if (String(headers[i]).toLowerCase() === 'authorization') return headers;
    return [...headers, 'authorization', authorization];
  }
  if (Object.keys(headers).some((k) => k.toLowerCase() === 'authorization')) return headers;
  return { ...headers, authorization };
}

class AuthorizingAgent extends Agent {
  dispatch(options, handler) {
    if (options.origin && sameOrigin(options.origin)) options = { ...options, headers: withAuthorization(options.headers) };
    return super.dispatch(options, handler);
  }
}
setGlobalDispatcher(new AuthorizingAgent());
