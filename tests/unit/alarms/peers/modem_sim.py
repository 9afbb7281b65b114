#!/usr/bin/env python3
"""GSM modem simulator for the alarm tests, on the far end of a socat pty pair.

usage: modem_sim.py DEVICE LOG [--dial RESULT] [--ring] [--abort RESULT] [--abort-late [N]] [--cmgs RESULT]
                    [--after LINE] [--no-pdu] [--silent] [--hang-cmgs N] [--ignore-at N]
                    [--wake MS] [--delay MS]
Answers the AT dialogue on DEVICE without echo and appends every command line (and every
message body sent after the "> " prompt, prefixed "BODY ") to LOG. --dial: the result of ATD
("OK", "BUSY", "NO CARRIER"); --ring: ATD gets no result at all (the callee's phone rings and
nobody answers); a character arriving while it rings ends the dial (logged "ABORT") and is
dropped; --abort: what the modem answers to that ("NO CARRIER"; nothing without it);
--abort-late N: that answer comes only once the Nth next command line has arrived (1 without N),
just before that command's own answer (a modem still hanging up when the dialler's wait ran out);
--cmgs: "OK" or an error line for AT+CMGS; --after: a line sent unasked right after every answer
to a command or a message; --no-pdu: AT+CMGF=0
answers ERROR; --silent: answers nothing; --hang-cmgs N: the first N AT+CMGS get no answer at all
(a modem that hangs while open), later ones are served; --ignore-at N: the first N plain "AT"
get no answer (a modem still waking up); --wake MS: the first answer comes MS late, --delay MS:
every later one (a modem slow to wake). A modem answers one command after the other: a command
line that has come before the answer to the one before was sent is logged "EARLY" (the dialler
did not wait for that answer). "ATS3?" is answered "013". An ESC in command mode is dropped, as a modem does. Prints
"PORT 1" once it listens.
"""
import argparse
import os
import select
import sys
import time
import termios
import tty


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("device")
    ap.add_argument("log")
    ap.add_argument("--dial", default="OK")
    ap.add_argument("--ring", action="store_true")
    ap.add_argument("--abort", default=None)
    ap.add_argument("--abort-late", type=int, nargs="?", const=1, default=0)
    ap.add_argument("--cmgs", default="OK")
    ap.add_argument("--after", default=None)
    ap.add_argument("--no-pdu", action="store_true")
    ap.add_argument("--silent", action="store_true")
    ap.add_argument("--hang-cmgs", type=int, default=0)
    ap.add_argument("--ignore-at", type=int, default=0)
    ap.add_argument("--wake", type=int, default=0)
    ap.add_argument("--delay", type=int, default=0)
    a = ap.parse_args()
    fd = os.open(a.device, os.O_RDWR | os.O_NOCTTY)
    try:
        tty.setraw(fd)
    except termios.error:
        pass
    log = open(a.log, "a", buffering=1)
    print("PORT 1", flush=True)

    buf = b""
    answers = 0

    def send(lines):
        os.write(fd, b"".join(b"\r\n" + l.encode() + b"\r\n" for l in lines))

    # The answer to what was just read, after the modem's delay.
    def reply(*lines):
        nonlocal answers
        ms = a.wake if answers == 0 else a.delay
        answers += 1
        if ms:
            time.sleep(ms / 1000.0)
        if buf or select.select([fd], [], [], 0)[0]:
            log.write("EARLY\n")
        send(lines + ((a.after,) if a.after is not None else ()))

    body_mode = False
    mr = 0
    hangs = a.hang_cmgs
    ignore_at = a.ignore_at
    ringing = False
    due = None   # the late answer to an abort, sent before the Nth next command's own
    due_in = 0
    while True:
        try:
            data = os.read(fd, 1024)
        except OSError:   # the line is gone: the test is over
            return 0
        if not data:
            continue
        buf += data
        while True:
            if ringing and buf:
                log.write("ABORT\n")
                buf = buf[1:]
                ringing = False
                if a.abort is not None:
                    if a.abort_late:
                        due = a.abort
                        due_in = a.abort_late
                    else:
                        reply(a.abort)
                continue
            if body_mode:
                i = buf.find(b"\x1a")
                j = buf.find(b"\x1b")
                if j >= 0 and (i < 0 or j < i):
                    log.write("ESC\n")
                    buf = buf[j + 1:]
                    body_mode = False
                    continue
                if i < 0:
                    break
                log.write("BODY " + buf[:i].decode(errors="replace") + "\n")
                buf = buf[i + 1:]
                body_mode = False
                mr += 1
                reply(*(["+CMGS: %d" % mr, "OK"] if a.cmgs == "OK" else [a.cmgs]))
                continue
            i = buf.find(b"\r")
            if i < 0:
                break
            line = buf[:i].decode(errors="replace").replace("\x1b", "").strip()
            buf = buf[i + 1:]
            if not line:
                continue
            log.write(line + "\n")
            if a.silent:
                continue
            if due is not None:
                due_in -= 1
                if due_in == 0:
                    send([due])
                    due = None
            u = line.upper()
            if u == "AT" and ignore_at > 0:
                ignore_at -= 1
            elif u == "AT+CPIN?":
                reply("+CPIN: READY", "OK")
            elif u == "ATS3?":   # the command line's end character, as every modem keeps it
                reply("013", "OK")
            elif u == "AT+CMGF=0" and a.no_pdu:
                reply("ERROR")
            elif u.startswith("AT+CMGS=") and hangs > 0:
                hangs -= 1
            elif u.startswith("AT+CMGS="):
                os.write(fd, b"\r\n> ")
                body_mode = True
            elif u.startswith("ATD"):
                if a.ring:
                    ringing = True
                else:
                    reply(a.dial)
            elif u.startswith("AT"):
                reply("OK")
            else:
                reply("ERROR")


if __name__ == "__main__":
    sys.exit(main())
