#!/usr/bin/env python3
"""Holds idle TCP connections open against one server.

    idle_conns.py PORT COUNT MODE READY_FILE RELEASE_FILE

MODE is "nothing" (connect and send nothing), "partial" (send the start of
a request header that never ends) or "keepalive" (send one whole GET, read
its reply, and keep the connection open after it). It opens COUNT connections, or as many as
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
WHOLE = PARTIAL + b"\r\n"


def read_reply(s):
    """Reads one reply with a Content-Length body; False if it did not come."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            return False
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = s.recv(65536)
        if not chunk:
            return False
        body += chunk
    return True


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
            elif mode == "keepalive":
                s.sendall(WHOLE)
                if not read_reply(s):
                    s.close()
                    continue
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
