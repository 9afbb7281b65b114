"""A line-based peer of the alarm tests' own making: listens on 127.0.0.1 (port 0), prints
"PORT <n>", and serves each connection on a thread of its own: the greeting, then every line read
handed to answer(conn, reader, line) with the line stripped and upper-cased; answer returns False
to close the connection; read_line(reader) takes a reset connection for its end (b""). Used for
the peers that stall where real servers answer; Taken and hold_unanswered serve the ones that
take what the client delivers and then answer nothing more."""
import os
import socket
import threading


def serve_lines(greeting, answer):
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    print("PORT", srv.getsockname()[1], flush=True)

    def serve(c):
        f = c.makefile("rb")
        try:
            c.sendall(greeting.encode() + b"\r\n")
            while True:
                line = f.readline()
                if not line or answer(c, f, line.strip().upper()) is False:
                    return
        except OSError:
            return   # the client reset the connection

    while True:
        c, _ = srv.accept()
        threading.Thread(target=serve, args=(c,), daemon=True).start()


def read_line(f):
    try:
        return f.readline()
    except OSError:
        return b""


class Taken:
    """What a peer took, numbered 1, 2, ... and written as OUTDIR/<n><ext> (whole or not at all)."""

    def __init__(self, outdir):
        self.outdir = outdir
        self.count = 0
        self.lock = threading.Lock()

    def write(self, ext, data):
        """Writes data as the next one; answers its base path (OUTDIR/<n>)."""
        with self.lock:
            self.count += 1
            base = os.path.join(self.outdir, str(self.count))
        with open(base + ext + ".tmp", "wb") as out:
            out.write(data)
        os.rename(base + ext + ".tmp", base + ext)
        return base


def hold_unanswered(f, base):
    """Answers nothing more on the connection; notes the client's QUIT as <base>.quit and its
    closing the connection as <base>.closed."""
    while True:
        l = read_line(f)
        if not l:
            break
        if l.strip().upper() == b"QUIT":
            open(base + ".quit", "w").close()
    open(base + ".closed", "w").close()
