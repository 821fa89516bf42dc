"""Real third-party peers that the end-to-end tests start on free loopback ports (servers,
proxies, an OpenID provider), one module each, beside the project's own simulators."""
