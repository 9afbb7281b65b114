"""A line-based peer of the alarm tests' own making: listens on 127.0.0.1 (port 0), prints
"PORT <n>", and serves each connection on a thread of its own: the greeting, then every line read
handed to answer(conn, reader, line) with the line stripped and upper-cased; answer returns False
to close the connection. Used for the peers that stall where real servers answer."""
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
        c.sendall(greeting.encode() + b"\r\n")
        while True:
            line = f.readline()
            if not line or answer(c, f, line.strip().upper()) is False:
                return

    while True:
        c, _ = srv.accept()
        threading.Thread(target=serve, args=(c,), daemon=True).start()
