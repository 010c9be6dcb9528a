#!/usr/bin/env python3
"""Holds idle TCP connections open against one server.

    idle_conns.py PORT COUNT MODE READY_FILE RELEASE_FILE

MODE is "nothing" (connect and send nothing) or "partial" (send the start of
a request header that never ends). It opens COUNT connections, or as many as
it can within 40 s (a server with a short listen backlog drops handshakes,
and each drop costs a one-second retransmission), waits two seconds for the
server to accept them, counts how many the server still holds, writes
"open=N" to READY_FILE, and keeps them until RELEASE_FILE exists (at most
60 s), then closes them all.
"""
import os
import socket
import sys
import time

PARTIAL = b"GET /small.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: idle\r\n"


def still_open(s):
    s.setblocking(False)
    try:
        return s.recv(1, socket.MSG_PEEK) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False


def main():
    port, count, mode, ready, release = (
        int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5])
    socks = []
    stop = time.monotonic() + 40
    while len(socks) < count and time.monotonic() < stop:
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            if mode == "partial":
                s.sendall(PARTIAL)
        except OSError:
            continue
        socks.append(s)
    time.sleep(2)
    alive = sum(1 for s in socks if still_open(s))
    with open(ready + ".tmp", "w") as f:
        f.write(f"open={alive}\n")
    os.rename(ready + ".tmp", ready)
    deadline = time.monotonic() + 60
    while not os.path.exists(release) and time.monotonic() < deadline:
        time.sleep(0.05)
    for s in socks:
        s.close()


if __name__ == "__main__":
    main()
