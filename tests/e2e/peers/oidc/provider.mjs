// A real OpenID provider (npm oidc-provider 8) for the end-to-end identity tests, shaped like the
// Keycloak realm the agent talks to: the client-credentials grant at
// /realms/<realm>/protocol/openid-connect/token issues RS256 JWT access tokens with Keycloak's
// claims (azp, preferred_username, realm_access), and the key set is at .../certs.
//
//   node provider.mjs --port 8443 [--realm nuv] [--ttl 300] --client ID:SECRET [--client ...]
//   (or OIDC_PORT, OIDC_REALM, OIDC_TTL and OIDC_CLIENTS="ID:SECRET,ID:SECRET")
//
// Key rotation at run time: the key set starts as [ec-1, rsa-1] (an EC key listed first, as
// providers that sign with several algorithms publish it; tokens are signed with rsa-1). Each
// POST /admin/rotate moves one step on:
//   1: [ec-1, rsa-2, rsa-1]  tokens signed with rsa-2, rsa-1 still published for tokens out there
//   2: [ec-1, rsa-2]         rsa-1 withdrawn
// oidc-provider reads its keys once, so each step is a provider of its own over the same issuer,
// clients and settings; the tokens are self-contained JWTs, so nothing else needs carrying over.
// GET /admin/state gives the step, the signing key, the published kids and the grants made and
// refused per client. The admin routes are for the tests only; they sit outside the realm.
import http from 'node:http';
import { generateKeyPairSync } from 'node:crypto';
import { parseArgs } from 'node:util';

import Provider from 'oidc-provider';

function settings() {
  const { values } = parseArgs({
    options: {
      port: { type: 'string', default: process.env.OIDC_PORT },
      realm: { type: 'string', default: process.env.OIDC_REALM || 'nuv' },
      ttl: { type: 'string', default: process.env.OIDC_TTL || '300' },
      client: { type: 'string', multiple: true, default: [] },
    },
  });
  const clients = [...values.client, ...(process.env.OIDC_CLIENTS || '').split(',')]
    .filter(Boolean)
    .map((item) => {
      const at = item.indexOf(':');
      if (at < 1) throw new Error(`--client needs ID:SECRET, got ${JSON.stringify(item)}`);
      return { id: item.slice(0, at), secret: item.slice(at + 1) };
    });
  const port = Number(values.port);
  const ttl = Number(values.ttl);
  if (!Number.isInteger(port) || port <= 0) throw new Error('--port (or OIDC_PORT) is required');
  if (!Number.isInteger(ttl) || ttl <= 0) throw new Error('--ttl must be a whole number above 0');
  if (clients.length === 0) throw new Error('at least one --client ID:SECRET is required');
  return { port, realm: values.realm, ttl, clients };
}

function signingKey(kid, type, options, alg) {
  const { privateKey } = generateKeyPairSync(type, options);
  return { ...privateKey.export({ format: 'jwk' }), kid, alg, use: 'sig' };
}

const config = settings();
const issuer = `http://127.0.0.1:${config.port}/realms/${config.realm}`;
const ec1 = signingKey('ec-1', 'ec', { namedCurve: 'P-256' }, 'ES256');
const rsa1 = signingKey('rsa-1', 'rsa', { modulusLength: 2048 }, 'RS256');
const rsa2 = signingKey('rsa-2', 'rsa', { modulusLength: 2048 }, 'RS256');
const steps = [[ec1, rsa1], [ec1, rsa2, rsa1], [ec1, rsa2]];

// The grant's resource: every token is for the platform's services, audience "account" as
// Keycloak writes it.
const RESOURCE = 'urn:nuv:platform';
const granted = {};
const refused = {};
const count = (table, client) => { table[client] = (table[client] || 0) + 1; };

function provider(keys) {
  const made = new Provider(issuer, {
    clients: config.clients.map(({ id, secret }) => ({
      client_id: id,
      client_secret: secret,
      grant_types: ['client_credentials'],
      response_types: [],
      redirect_uris: [],
      token_endpoint_auth_method: 'client_secret_post',
    })),
    jwks: { keys },
    cookies: { keys: ['e2e-cookie-signing-key'] },
    routes: {
      token: '/protocol/openid-connect/token',
      jwks: '/protocol/openid-connect/certs',
    },
    features: {
      devInteractions: { enabled: false },
      clientCredentials: { enabled: true },
      resourceIndicators: {
        enabled: true,
        defaultResource: () => RESOURCE,
        useGrantedResource: () => true,
        getResourceServerInfo: () => ({
          scope: 'profile email',
          audience: 'account',
          accessTokenTTL: config.ttl,
          accessTokenFormat: 'jwt',
          jwt: { sign: { alg: 'RS256' } },
        }),
      },
    },
    ttl: { ClientCredentials: () => config.ttl },
    extraTokenClaims: (ctx, token) => ({
      azp: token.clientId,
      typ: 'Bearer',
      preferred_username: `service-account-${token.clientId}`,
      realm_access: {
        roles: ['offline_access', 'uma_authorization', 'realm_role:nuv:nuv_agent',
          'realm_role:nuv:service_account'],
      },
      resource_access: {},
    }),
  });
  made.on('grant.success', (ctx) => count(granted, ctx.oidc.client.clientId));
  made.on('grant.error', (ctx, error) => {
    const client = ctx.oidc?.client?.clientId || ctx.oidc?.params?.client_id || '(none)';
    count(refused, client);
    console.log(`grant refused for ${client}: ${error.error} (${error.error_description})`);
  });
  return made.callback();
}

const handlers = steps.map(provider);
let step = 0;

function state() {
  return {
    step,
    issuer,
    signing_kid: steps[step].find((key) => key.alg === 'RS256').kid,
    published_kids: steps[step].map((key) => key.kid),
    granted,
    refused,
  };
}

function answer(res, status, body) {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify(body));
}

const prefix = `/realms/${config.realm}`;
const server = http.createServer((req, res) => {
  if (req.url === '/admin/state' && req.method === 'GET') return answer(res, 200, state());
  if (req.url === '/admin/rotate' && req.method === 'POST') {
    if (step + 1 >= steps.length) return answer(res, 409, { error: 'no further rotation step' });
    step += 1;
    console.log(`keys rotated: step ${step}, signing with ${state().signing_kid}`);
    return answer(res, 200, state());
  }
  if (req.url.startsWith(`${prefix}/`)) {
    // Mounted below the realm's path: oidc-provider tells its mount point from originalUrl.
    req.originalUrl = req.url;
    req.url = req.url.slice(prefix.length);
    return handlers[step](req, res);
  }
  return answer(res, 404, { error: 'not_found' });
});

server.listen(config.port, '127.0.0.1', () => {
  console.log(`oidc-provider listening at ${issuer} (token TTL ${config.ttl} s)`);
});
for (const signal of ['SIGTERM', 'SIGINT']) {
  process.on(signal, () => server.close(() => process.exit(0)));
}
