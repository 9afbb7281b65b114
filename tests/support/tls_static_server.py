#!/usr/bin/env python3
"""Serves the files of a folder over HTTPS on 127.0.0.1 (port 0) for the update tests.

Usage: tls_static_server.py ROOT CERT KEY. Prints the bound port on its first line, then serves
until killed. Loopback only.
"""
import functools
import http.server
import ssl
import sys


def main():
    root, cert, key = sys.argv[1:4]
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=root)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
