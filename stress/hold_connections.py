#!/usr/bin/env python3
"""Opens COUNT connections to a server and holds them open, idle, sending nothing, until its
standard input closes. Connections the server closes meanwhile are not replaced.

    hold_connections.py HOST PORT COUNT

Prints "ready N" once N connections have been opened (N < COUNT when a connect failed).
"""
import socket
import sys


def main():
    host, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    held = []
    for _ in range(count):
        conn = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            conn.connect((host, port))
        except OSError as error:
            print(f"connect failed after {len(held)}: {error}", file=sys.stderr, flush=True)
            conn.close()
            break
        held.append(conn)
    print(f"ready {len(held)}", flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
