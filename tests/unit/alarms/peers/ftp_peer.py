#!/usr/bin/env python3
"""FTP peer for the alarm upload tests: pyftpdlib on 127.0.0.1, port 0.

usage: ftp_peer.py HOME USER PASSWORD [--stall]
Prints "PORT <n>" once listening. HOME is the user's folder (created by the test). --stall: a
server that greets and takes any login, then never answers another command (each connection is
held open).
"""
import logging
import sys


def stall():
    from line_peer import serve_lines

    def answer(c, f, u):
        if u.startswith(b"USER"):
            c.sendall(b"331 password please\r\n")
        elif u.startswith(b"PASS"):
            c.sendall(b"230 logged in\r\n")
        # everything after the login goes unanswered

    serve_lines("220 stall FTP", answer)


def main():
    if "--stall" in sys.argv:
        return stall()
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import FTPHandler
    from pyftpdlib.servers import FTPServer

    home, user, password = sys.argv[1:4]
    logging.basicConfig(level=logging.WARNING)
    auth = DummyAuthorizer()
    auth.add_user(user, password, home, perm="elradfmwMT")
    handler = FTPHandler
    handler.authorizer = auth
    handler.passive_ports = None
    server = FTPServer(("127.0.0.1", 0), handler)
    print("PORT", server.address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
