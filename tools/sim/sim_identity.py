"""Identity side of the simulated server: an OpenID Connect token endpoint (client-credentials
grant, RS256 tokens), its key set (JWKS), and the server's token check GET /ai/auth.

Routes (realm set by --realm):
  POST /realms/<realm>/protocol/openid-connect/token   client-credentials grant
  GET  /realms/<realm>/protocol/openid-connect/certs   JSON Web Key Set
  GET  /ai/auth                                        accepts our tokens and --compat-token

Failure switches let tests reach every branch of the agent's start-up: answer 503 a number of
times, answer a fixed status, or drop the connection without an answer.

With --trust-jwks URL the server also accepts the tokens of a real OpenID provider, as the NUV
server does with its Keycloak: a bearer token whose "kid" is not this simulator's own is
verified (RS256, issuer = URL before "/protocol/", audience not checked) with the key set at URL,
fetched at first use and again when a token names a key the set lacks (PyJWT's PyJWKClient).

Test control (not part of the real server): GET /sim/identity gives the request counters;
POST /sim/identity with a JSON object changes switches at run time (keys: expires_in, token_503,
token_status, token_body, certs_body, auth_503, auth_status, auth_drop, compat_token). With
--trust-jwks the counters hold "trusted": {"fetches": key set fetches, "accepted": {client id:
{kid: tokens accepted}}, "refused": tokens refused}.
"""
import base64
import json
import logging
import time
import urllib.request
import uuid

import jwt
from aiohttp import web
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

log = logging.getLogger("sim.identity")


def add_arguments(parser):
    group = parser.add_argument_group("identity")
    group.add_argument("--realm", default="nuv", help="Keycloak realm name of the token endpoint")
    group.add_argument("--client", action="append", default=[], metavar="ID:SECRET",
                       help="a client allowed the client-credentials grant (repeatable)")
    group.add_argument("--expires-in", type=int, default=300,
                       help="lifetime in seconds of the issued access tokens")
    group.add_argument("--compat-token", action="append", default=[], metavar="TOKEN",
                       help="a compatibility-mode bearer token that /ai/auth accepts (repeatable)")
    group.add_argument("--auth-503", type=int, default=0, metavar="N",
                       help="/ai/auth answers 503 to its first N requests")
    group.add_argument("--auth-status", type=int, metavar="CODE",
                       help="/ai/auth always answers this status (404, 403, 401 to refuse ...)")
    group.add_argument("--auth-drop", action="store_true",
                       help="/ai/auth closes the connection without an answer")
    group.add_argument("--token-503", type=int, default=0, metavar="N",
                       help="the token endpoint answers 503 to its first N requests")
    group.add_argument("--token-status", type=int, metavar="CODE",
                       help="the token endpoint always answers this status")
    group.add_argument("--token-body", metavar="TEXT",
                       help="the token endpoint answers 200 with this body instead of a token")
    group.add_argument("--trust-jwks", metavar="URL",
                       help="also accept RS256 tokens signed with a key of this JSON Web Key Set "
                            "(a real provider's .../protocol/openid-connect/certs)")


def _b64_uint(number):
    raw = number.to_bytes((number.bit_length() + 7) // 8, "big")
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode("ascii")


class _KeySetClient(jwt.PyJWKClient):
    """PyJWKClient that reaches the provider directly (a proxy setting of the tests is for the
    agent, not for the server) within a time limit, and counts its fetches."""

    _opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))

    def __init__(self, uri):
        super().__init__(uri)
        self.fetches = 0

    def fetch_data(self):
        self.fetches += 1
        try:
            with self._opener.open(self.uri, timeout=10) as response:
                data = json.load(response)
        except (OSError, ValueError) as error:
            raise jwt.PyJWKClientError(f"the key set at {self.uri} cannot be read: {error}")
        if self.jwk_set_cache is not None:
            self.jwk_set_cache.put(data)
        return data


class TrustedProvider:
    """The tokens of a real OpenID provider, verified with its key set."""

    def __init__(self, jwks_url):
        self.client = _KeySetClient(jwks_url)
        self.issuer = jwks_url.partition("/protocol/")[0]
        self.accepted = {}
        self.refused = 0

    def accepts(self, token):
        try:
            key = self.client.get_signing_key_from_jwt(token)
            claims = jwt.decode(token, key.key, algorithms=["RS256"], issuer=self.issuer,
                                options={"verify_aud": False})
        except jwt.PyJWTError as error:
            self.refused += 1
            log.info("identity: provider token refused: %s", error)
            return False
        client = str(claims.get("azp") or claims.get("client_id") or claims.get("sub"))
        by_kid = self.accepted.setdefault(client, {})
        by_kid[key.key_id] = by_kid.get(key.key_id, 0) + 1
        return True

    def stats(self):
        return {"fetches": self.client.fetches, "accepted": self.accepted,
                "refused": self.refused}


class IdentityServer:
    def __init__(self, args):
        self.args = args
        self.clients = {}
        for item in args.client:
            client_id, sep, secret = item.partition(":")
            if not sep:
                raise SystemExit(f"--client needs ID:SECRET, got {item!r}")
            self.clients[client_id] = secret
        self.private_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        self.private_pem = self.private_key.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
            serialization.NoEncryption())
        self.public_key = self.private_key.public_key()
        self.kid = uuid.uuid4().hex
        self.auth_503_left = args.auth_503
        self.token_503_left = args.token_503
        self.grants = 0
        self.checks = 0
        self.token_requests = 0
        self.cert_requests = 0
        self.certs_body = None
        self.trusted = TrustedProvider(args.trust_jwks) if args.trust_jwks else None

    def issuer(self, request):
        return f"{request.scheme}://{request.host}/realms/{self.args.realm}"

    async def token(self, request):
        self.token_requests += 1
        form = await request.post()
        client_id = form.get("client_id")
        secret = form.get("client_secret")
        log.info("identity: token request client_id=%s grant_type=%s", client_id,
                 form.get("grant_type"))
        if self.token_503_left > 0:
            self.token_503_left -= 1
            return web.json_response({"error": "temporarily_unavailable"}, status=503)
        if self.args.token_status:
            return web.json_response({"error": "forced"}, status=self.args.token_status)
        if form.get("grant_type") != "client_credentials":
            return web.json_response({"error": "unsupported_grant_type"}, status=400)
        if client_id not in self.clients or self.clients[client_id] != secret:
            return web.json_response(
                {"error": "unauthorized_client",
                 "error_description": "Invalid client or Invalid client credentials"},
                status=401)
        if self.args.token_body is not None:
            return web.Response(text=self.args.token_body, content_type="application/json")
        self.grants += 1
        now = int(time.time())
        claims = {
            "exp": now + self.args.expires_in,
            "iat": now,
            "jti": str(uuid.uuid4()),
            "iss": self.issuer(request),
            "aud": "account",
            "sub": str(uuid.uuid5(uuid.NAMESPACE_DNS, client_id)),
            "typ": "Bearer",
            "azp": client_id,
            "preferred_username": f"service-account-{client_id}",
            "realm_access": {"roles": ["offline_access", "uma_authorization",
                                       "realm_role:nuv:nuv_agent",
                                       "realm_role:nuv:service_account"]},
            "resource_access": {},
            "scope": "profile email",
        }
        token = jwt.encode(claims, self.private_pem, algorithm="RS256", headers={"kid": self.kid})
        return web.json_response({
            "access_token": token, "expires_in": self.args.expires_in,
            "refresh_expires_in": 0, "token_type": "Bearer", "not-before-policy": 0,
            "scope": "profile email"})

    async def certs(self, request):
        self.cert_requests += 1
        if self.certs_body is not None:
            return web.Response(text=self.certs_body, content_type="application/json")
        numbers = self.public_key.public_numbers()
        return web.json_response({"keys": [{
            "kid": self.kid, "kty": "RSA", "alg": "RS256", "use": "sig",
            "n": _b64_uint(numbers.n), "e": _b64_uint(numbers.e)}]})

    def accepts(self, request, token):
        if token in self.args.compat_token:
            return True
        if self.trusted is not None:
            try:
                kid = jwt.get_unverified_header(token).get("kid")
            except jwt.PyJWTError:
                kid = None
            if kid is not None and kid != self.kid:
                return self.trusted.accepts(token)
        try:
            jwt.decode(token, self.public_key, algorithms=["RS256"], issuer=self.issuer(request),
                       options={"verify_aud": False})
            return True
        except jwt.PyJWTError as error:
            log.info("identity: token refused: %s", error)
            return False

    async def auth(self, request):
        self.checks += 1
        header = request.headers.get("Authorization", "")
        log.info("identity: GET /ai/auth #%d bearer=%s", self.checks,
                 header.startswith("Bearer "))
        if self.args.auth_drop:
            request.transport.close()
            raise ConnectionResetError("dropped on purpose")
        if self.auth_503_left > 0:
            self.auth_503_left -= 1
            return web.json_response({"detail": "unavailable"}, status=503)
        if self.args.auth_status:
            return web.json_response({"detail": "forced"}, status=self.args.auth_status)
        scheme, _, token = header.partition(" ")
        if scheme != "Bearer" or not self.accepts(request, token.strip()):
            return web.json_response({"detail": "Invalid token"}, status=401)
        return web.json_response({"detail": "ok"})


    async def stats(self, request):
        counters = {"grants": self.grants, "checks": self.checks,
                    "token_requests": self.token_requests, "cert_requests": self.cert_requests}
        if self.trusted is not None:
            counters["trusted"] = self.trusted.stats()
        return web.json_response(counters)

    async def control(self, request):
        changes = await request.json()
        for key, value in changes.items():
            if key == "token_503":
                self.token_503_left = value
            elif key == "auth_503":
                self.auth_503_left = value
            elif key == "certs_body":
                self.certs_body = value
            elif key in ("expires_in", "token_status", "token_body", "auth_status", "auth_drop",
                         "compat_token"):
                setattr(self.args, key, value)
            else:
                return web.json_response({"error": f"unknown switch {key}"}, status=400)
        return await self.stats(request)


def setup(app, args):
    server = IdentityServer(args)
    app["identity"] = server
    base = f"/realms/{args.realm}/protocol/openid-connect"
    app.router.add_post(base + "/token", server.token)
    app.router.add_get(base + "/certs", server.certs)
    app.router.add_get("/ai/auth", server.auth)
    app.router.add_get("/sim/identity", server.stats)
    app.router.add_post("/sim/identity", server.control)
