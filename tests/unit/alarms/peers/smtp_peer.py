#!/usr/bin/env python3
"""SMTP peer for the alarm mail tests: aiosmtpd on 127.0.0.1 in one TLS mode.

usage: smtp_peer.py MODE OUTDIR [CERT KEY] [--user U --password P] [--silent]
MODE: plain | starttls (STARTTLS required) | tls (implicit TLS) | silent (accepts, never answers) |
stall-data (takes the whole message, writes it as OUTDIR/<n>.eml, and never answers the final "."
nor the QUIT after it; notes OUTDIR/<n>.quit when QUIT came and OUTDIR/<n>.closed when the client
closed the connection) | stall-quit (as stall-data, but the final "." is answered "250": the mail
is taken, only the QUIT after it goes unanswered)
Prints "PORT <n>" once listening; each accepted mail becomes OUTDIR/<n>.eml with the envelope in
OUTDIR/<n>.env (mail_from, then one rcpt per line). --silent accepts connections and never answers.
"""
import argparse
import os
import socket
import ssl
import sys
import threading
import time


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def stall_after_data(outdir, answer_dot):
    from line_peer import Taken, hold_unanswered, serve_lines

    taken = Taken(outdir)

    def answer(c, f, u):
        def send(text):
            c.sendall(text.encode() + b"\r\n")

        if u.startswith(b"EHLO"):
            c.sendall(b"250-stall\r\n250-AUTH LOGIN PLAIN\r\n250 8BITMIME\r\n")
        elif u.startswith(b"AUTH LOGIN"):
            if len(u.split()) < 3:
                send("334 VXNlcm5hbWU6")
                f.readline()
            send("334 UGFzc3dvcmQ6")
            f.readline()
            send("235 2.7.0 Authentication successful")
        elif u.startswith(b"AUTH PLAIN"):
            if len(u.split()) < 3:
                send("334 ")
                f.readline()
            send("235 2.7.0 Authentication successful")
        elif u == b"DATA":
            send("354 End data with <CR><LF>.<CR><LF>")
            body = []
            while True:
                l = f.readline()
                if not l or l in (b".\r\n", b".\n"):
                    break
                body.append(l)
            base = taken.write(".eml", b"".join(body))
            if answer_dot:
                send("250 2.0.0 OK queued")
            # Nothing after the final "." is answered.
            hold_unanswered(f, base)
            return False
        elif u == b"QUIT":
            send("221 bye")
            return False
        else:
            send("250 OK")

    serve_lines("220 stall ESMTP", answer)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode")
    ap.add_argument("outdir")
    ap.add_argument("cert", nargs="?")
    ap.add_argument("key", nargs="?")
    ap.add_argument("--user", default="")
    ap.add_argument("--password", default="")
    a = ap.parse_args()

    if a.mode in ("stall-data", "stall-quit"):
        stall_after_data(a.outdir, a.mode == "stall-quit")

    if a.mode == "silent":
        srv = socket.socket()
        srv.bind(("127.0.0.1", 0))
        srv.listen(8)
        print("PORT", srv.getsockname()[1], flush=True)
        held = []
        while True:
            c, _ = srv.accept()
            held.append(c)

    from aiosmtpd.controller import Controller
    from aiosmtpd.smtp import AuthResult, LoginPassword

    count = [0]
    lock = threading.Lock()

    class Handler:
        async def handle_DATA(self, server, session, envelope):
            with lock:
                count[0] += 1
                n = count[0]
            base = os.path.join(a.outdir, str(n))
            with open(base + ".eml.tmp", "wb") as f:
                f.write(envelope.original_content or envelope.content)
            with open(base + ".env", "w") as f:
                f.write(envelope.mail_from + "\n")
                for r in envelope.rcpt_tos:
                    f.write(r + "\n")
                f.write("auth=" + str(session.authenticated) + "\n")
            os.rename(base + ".eml.tmp", base + ".eml")
            return "250 OK"

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = isinstance(auth_data, LoginPassword) and auth_data.login.decode() == a.user and \
            auth_data.password.decode() == a.password
        return AuthResult(success=ok, handled=False)

    ctx = None
    if a.cert:
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(a.cert, a.key)
    port = free_port()
    kw = dict(hostname="127.0.0.1", port=port, authenticator=authenticator if a.user else None,
              auth_require_tls=False)
    if a.mode == "starttls":
        kw.update(tls_context=ctx, require_starttls=True, auth_require_tls=True)
    elif a.mode == "tls":
        kw.update(ssl_context=ctx)
    ctl = Controller(Handler(), **kw)
    ctl.start()
    print("PORT", port, flush=True)
    try:
        while True:
            time.sleep(3600)
    finally:
        ctl.stop()


if __name__ == "__main__":
    sys.exit(main())
