#!/usr/bin/env python3
"""What unfinished request headers cost the service: COUNT connections from this computer each
send a header block of the smallest fields ("X-A: b") and never end it, in two forms:

  119 KiB   past the header limit: the service refuses each once 64 KiB have come
  60 KiB    just under it: the service has to hold every one of them

For each form it prints the service's resident memory before, while the connections are held,
and a moment after they closed, and fails when holding them costs more than --limit-mib or
closing them does not give the memory back (less than half of the rise returned, and more than
--after-limit-mib left).

    header_memory.py --binary build-test/ovenna-local-streamer [--connections 300]
"""
import argparse
import socket
import sys
import tempfile
import time

from servicekit import Service

FIELD = b"X-A: b\r\n"


def header_block(size):
    head = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    return head + FIELD * ((size - len(head)) // len(FIELD))


def settle(service, seconds):
    """The service's memory once it stops moving, or after `seconds`."""
    deadline = time.time() + seconds
    last = service.rss_kib()
    while time.time() < deadline:
        time.sleep(0.25)
        now = service.rss_kib()
        if abs(now - last) < 256:
            return now
        last = now
    return last


def one_form(service, connections, size):
    block = header_block(size)
    before = settle(service, 3)
    held = []
    peak = before
    for _ in range(connections):
        conn = socket.create_connection(("127.0.0.1", service.port), timeout=30)
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        try:
            conn.sendall(block)
        except OSError:
            pass  # refused and closed meanwhile: it still cost what it cost
        held.append(conn)
        peak = max(peak, service.rss_kib())
    peak = max(peak, settle(service, 2))
    for conn in held:
        conn.close()
    after = settle(service, 5)
    return before, peak, after


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--connections", type=int, default=300)
    parser.add_argument("--limit-mib", type=float, default=40)
    parser.add_argument("--after-limit-mib", type=float, default=8)
    args = parser.parse_args()

    failures = 0
    with tempfile.TemporaryDirectory(prefix="ovenna-header-memory-") as home:
        service = Service(args.binary, home).wait_ready()
        try:
            for label, size in (("119 KiB, refused at 64 KiB", 119 * 1024), ("60 KiB, held", 60 * 1024)):
                before, peak, after = one_form(service, args.connections, size)
                rise = (peak - before) / 1024
                left = (after - before) / 1024
                print("%d connections, unfinished header of %s: %.1f MiB before, +%.1f MiB held, "
                      "+%.1f MiB after they closed" % (args.connections, label, before / 1024, rise, left))
                if rise > args.limit_mib:
                    print("  FAIL: holding them cost more than %.0f MiB" % args.limit_mib)
                    failures += 1
                if left > args.after_limit_mib and left > rise / 2:
                    print("  FAIL: the memory was not given back after they closed")
                    failures += 1
        finally:
            service.stop()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
