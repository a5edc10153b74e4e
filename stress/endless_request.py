#!/usr/bin/env python3
"""Requests that never end: a chunked request followed by an endless trailer section, and one
whose chunk size line carries an endless extension. Each is sent as fast as the service takes it,
until the service answers and closes or GIGABYTES have gone out; the service's peak RSS is read
from /proc while it runs.

    stress/endless_request.py PORT PID [GIGABYTES]

PORT is a running service's port on 127.0.0.1 and PID its process id (for its memory). Prints, for
each form, the bytes the service read before it answered, its answer's status line and the
service's peak RSS; exits 1 when the service did not answer or its memory grew past 256 MiB.
"""
import socket
import sys
import time


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def flood(port, pid, head, filler, limit_bytes):
    sock = socket.create_connection(("127.0.0.1", port))
    sock.settimeout(10)
    sock.sendall(head)
    sent, peak = len(head), rss_kib(pid)
    block = filler * max(1, (1 << 16) // len(filler))
    try:
        while sent < limit_bytes:
            sock.sendall(block)
            sent += len(block)
            if sent % (64 << 20) < len(block):
                peak = max(peak, rss_kib(pid))
    except (BrokenPipeError, ConnectionResetError, socket.timeout):
        pass
    peak = max(peak, rss_kib(pid))
    answer = b""
    try:
        answer = sock.recv(200)
    except OSError:
        pass
    sock.close()
    return sent, answer.split(b"\r\n", 1)[0].decode(errors="replace"), peak


def main():
    port, pid = int(sys.argv[1]), int(sys.argv[2])
    gigabytes = float(sys.argv[3]) if len(sys.argv) > 3 else 1.0
    limit = int(gigabytes * (1 << 30))
    request = b"POST /pair HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
    forms = [
        ("endless trailer section", request + b"1\r\nx\r\n0\r\n", b"X-Filler: " + b"a" * 1000 + b"\r\n"),
        ("endless chunk extension", request + b"1;ext=", b"b" * 4096),
    ]
    failed = False
    for name, head, filler in forms:
        started = time.monotonic()
        sent, status, peak = flood(port, pid, head, filler, limit)
        seconds = time.monotonic() - started
        print(f"{name}: {sent} bytes sent in {seconds:.2f} s, answer {status or '(none)'!r}, "
              f"service peak RSS {peak / 1024:.1f} MiB")
        if not status.startswith("HTTP/1.1 4") or peak > 256 * 1024:
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
