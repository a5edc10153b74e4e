#!/usr/bin/env python3
"""Opens COUNT keep-alive connections to a server, makes one request on each so that every
connection has been used, then holds them all open, idle, until it is ended.

    idle_connections.py HOST PORT PATH COUNT

Prints "ready N" once all are open and answered, then waits for standard input to close.
"""
import socket
import sys


def read_reply(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed before the reply")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed inside the body")
        body += chunk
    status = int(head.split(b" ", 2)[1])
    if status >= 300:
        raise RuntimeError("status %d" % status)


def main():
    host, port, path, count = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    request = ("GET %s HTTP/1.1\r\nHost: %s:%d\r\n\r\n" % (path, host, port)).encode()
    held = []
    for _ in range(count):
        conn = socket.create_connection((host, port))
        conn.sendall(request)
        read_reply(conn)
        held.append(conn)
    print("ready %d" % len(held), flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
