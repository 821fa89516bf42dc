#!/usr/bin/python3
"""Simulated NUV server for tests and the demo (aiohttp, one port for HTTP and websocket).

Each feature area lives in its own module beside this file (sim_*.py) with two functions:
add_arguments(parser) for its command-line options and setup(app, args) to add its routes.
"""
import argparse
import importlib
import logging
import pathlib
import sys

from aiohttp import web

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))


def feature_modules():
    for path in sorted(HERE.glob("sim_*.py")):
        yield importlib.import_module(path.stem)


def main(argv=None):
    parser = argparse.ArgumentParser(description="Simulated NUV server")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8080)
    parser.add_argument("--cert", help="PEM certificate: serve TLS (https/wss)")
    parser.add_argument("--key", help="PEM private key for --cert")
    modules = list(feature_modules())
    for module in modules:
        module.add_arguments(parser)
    args = parser.parse_args(argv)
    logging.basicConfig(level=logging.INFO, format="%(asctime)s sim %(message)s")
    app = web.Application(client_max_size=1 << 30)
    for module in modules:
        module.setup(app, args)
    ssl_context = None
    if args.cert:
        import ssl
        ssl_context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ssl_context.load_cert_chain(args.cert, args.key)
    web.run_app(app, host=args.host, port=args.port, ssl_context=ssl_context, print=None,
                access_log=None)


if __name__ == "__main__":
    main()
