#!/usr/bin/env python3
"""FTP peer for the alarm upload tests: pyftpdlib on 127.0.0.1, port 0.

usage: ftp_peer.py HOME USER PASSWORD [--stall | --stall-upload]
Prints "PORT <n>" once listening. HOME is the user's folder (created by the test). --stall: a
server that greets and takes any login, then never answers another command (each connection is
held open). --stall-upload: a server that takes any login and every step up to an upload (passive
mode), takes the file's bytes (written as HOME/<n>.stored, n counting the uploads), and then never
answers the upload's final reply nor anything after it; notes HOME/<n>.quit when QUIT came and
HOME/<n>.closed when the client closed the control connection.
"""
import logging
import socket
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


def stall_upload(outdir):
    from line_peer import Taken, hold_unanswered, serve_lines

    taken = Taken(outdir)
    listeners = {}   # control connection -> its passive data listener

    def answer(c, f, u):
        def send(text):
            c.sendall(text.encode() + b"\r\n")

        cmd = u.split(b" ", 1)[0]
        if cmd == b"USER":
            send("331 password please")
        elif cmd == b"PASS":
            send("230 logged in")
        elif cmd == b"PWD":
            send('257 "/" is the current folder')
        elif cmd == b"CWD":
            send("250 folder changed")
        elif cmd == b"MKD":
            send('257 folder made')
        elif cmd == b"PASV":
            ls = socket.socket()
            ls.bind(("127.0.0.1", 0))
            ls.listen(1)
            ls.settimeout(30)
            old = listeners.pop(c, None)
            if old:
                old.close()
            listeners[c] = ls
            p = ls.getsockname()[1]
            send("227 Entering Passive Mode (127,0,0,1,%d,%d)" % (p >> 8, p & 255))
        elif cmd == b"STOR":
            ls = listeners.pop(c, None)
            if ls is None:
                send("425 no data connection")
                return
            send("150 send the file")
            try:
                d, _ = ls.accept()
            finally:
                ls.close()
            data = []
            while True:
                b = d.recv(65536)
                if not b:
                    break
                data.append(b)
            d.close()
            # The upload's final reply never comes, nor does any other.
            hold_unanswered(f, taken.write(".stored", b"".join(data)))
            return False
        elif cmd == b"QUIT":
            send("221 bye")
            return False
        else:
            send("200 OK")

    serve_lines("220 stall FTP", answer)


def main():
    if "--stall-upload" in sys.argv:
        return stall_upload(sys.argv[1])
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
