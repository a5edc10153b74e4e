#!/usr/bin/env python3
"""The load of bench/progress.sh: stores a state for every track, then sends each kind of request
in turn over keep-alive connections and prints the service's CPU per reply of each, with the
machine's load beside it."""

import argparse
import http.client
import json
import os
import resource
import socket
import sqlite3
import statistics
import threading
import time

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


def track_id(n):
    return "Films/%d/%d.mp3" % (n // 100, n % 100)


class Connection:
    """A keep-alive connection that sends each request, its header and body, in one write, as a
    browser sends a small body. (http.client writes the body apart from the header: the service
    then wakes twice for one save, which is the client's cost and not the save's.)"""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)

    def request(self, method, path, body=None, headers=None):
        """Sends one request and returns the status of its reply, read whole."""
        data = body.encode() if isinstance(body, str) else (body or b"")
        lines = ["%s %s HTTP/1.1" % (method, path)]
        lines += ["%s: %s" % item for item in (headers or {}).items()]
        if data or method == "POST":
            lines.append("Content-Length: %d" % len(data))
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + data)
        reply = http.client.HTTPResponse(self.sock, method=method)
        reply.begin()
        reply.read()
        if reply.will_close:
            raise SystemExit("%s %s: the service closed the connection" % (method, path))
        return reply.status

    def close(self):
        self.sock.close()


def run(port, connections, requests, make):
    """Sends `requests` requests made by make(i) over `connections` connections; returns the
    statuses seen."""
    statuses = {}
    lock = threading.Lock()

    def worker(first):
        conn = Connection(port)
        seen = {}
        for i in range(first, requests, connections):
            status = conn.request(*make(i))
            seen[status] = seen.get(status, 0) + 1
        conn.close()
        with lock:
            for status, count in seen.items():
                statuses[status] = statuses.get(status, 0) + count

    threads = [threading.Thread(target=worker, args=(c,)) for c in range(connections)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return statuses


def measured(pid, port, connections, requests, make):
    before = cpu_ticks(pid)
    began = time.monotonic()
    statuses = run(port, connections, requests, make)
    wall = time.monotonic() - began
    cpu_us = (cpu_ticks(pid) - before) * 1e6 / TICKS / requests
    return cpu_us, requests / wall, statuses


def commit_cost(folder, tracks, requests, per_checkpoint):
    """The database's own cost of a save, in CPU microseconds of this process: the statement
    the service runs, committed as it commits it (WAL, synchronous NORMAL, exclusive), with a
    checkpoint every `per_checkpoint` commits as the service makes them. Includes Python's call
    of SQLite, a few microseconds."""
    path = os.path.join(folder, "commit-cost.sqlite")
    for suffix in ("", "-wal"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)
    db = sqlite3.connect(path, isolation_level=None)
    for pragma in ("locking_mode=EXCLUSIVE", "journal_mode=WAL", "synchronous=NORMAL", "wal_autocheckpoint=0"):
        db.execute("PRAGMA " + pragma)
    db.execute("CREATE TABLE plays(id TEXT PRIMARY KEY, position_ms INTEGER NOT NULL, duration_ms INTEGER NOT NULL,"
               " played INTEGER NOT NULL, play_count INTEGER NOT NULL, last_played_ms INTEGER NOT NULL) WITHOUT ROWID")
    db.execute("BEGIN")
    for n in range(tracks):
        db.execute("INSERT INTO plays VALUES(?,?,?,?,?,?)", (track_id(n), 60000, 7200000, 0, 0, 1))
    db.execute("COMMIT")
    sql = "INSERT OR REPLACE INTO plays(id, position_ms, duration_ms, played, play_count, last_played_ms) VALUES(?,?,?,?,?,?)"
    before = resource.getrusage(resource.RUSAGE_SELF)
    for i in range(requests):
        db.execute(sql, (track_id(i % tracks), 60000 + i, 7200000, 0, 0, 1798909200000))
        if (i + 1) % per_checkpoint == 0:
            db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    after = resource.getrusage(resource.RUSAGE_SELF)
    db.close()
    return ((after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)) * 1e6 / requests


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--tracks", type=int, default=10000)
    parser.add_argument("--requests", type=int, default=20000)
    parser.add_argument("--connections", type=int, nargs="+", default=[1, 4])
    parser.add_argument("--work", default="/tmp")
    parser.add_argument("--per-checkpoint", type=int, default=1000)
    args = parser.parse_args()
    host = {"Host": "127.0.0.1:%d" % args.port}
    json_headers = dict(host, **{"Content-Type": "application/json"})

    def save(i, tracks=args.tracks):
        body = json.dumps({"id": track_id(i % tracks), "positionMs": 60000 + i, "durationMs": 7200000})
        return "POST", "/library/progress", body, json_headers

    # The library index first: its readers would take CPU from every figure while they work.
    while True:
        conn = http.client.HTTPConnection("127.0.0.1", args.port, timeout=30)
        conn.request("GET", "/library/details", headers=host)
        reply = conn.getresponse()
        details = json.loads(reply.read()) if reply.status == 200 else {}
        conn.close()
        if details.get("complete") and details.get("total") == args.tracks:
            break
        time.sleep(0.2)
    statuses = run(args.port, 4, args.tracks, save)
    if statuses != {200: args.tracks}:
        raise SystemExit("storing the states answered %s" % statuses)
    conn = http.client.HTTPConnection("127.0.0.1", args.port, timeout=30)
    conn.request("GET", "/library/progress", headers=host)
    reply = conn.getresponse()
    etag = reply.getheader("ETag")
    stored = len(json.loads(reply.read())["items"])
    conn.close()
    revalidate = dict(host, **{"If-None-Match": etag})

    kinds = {
        "/health": lambda i: ("GET", "/health", None, host),
        "POST /library/progress": save,
        "GET /library/progress (304)": lambda i: ("GET", "/library/progress", None, revalidate),
    }
    figures = {(name, c): [] for name in kinds for c in args.connections}
    rates = {(name, c): [] for name in kinds for c in args.connections}
    for _ in range(3):
        for connections in args.connections:
            for name, make in kinds.items():
                # Each save moves a position, so the tag changes; the revalidation runs on the
                # tag of the states as they are after the saves.
                if name.startswith("GET /library/progress"):
                    conn = http.client.HTTPConnection("127.0.0.1", args.port, timeout=30)
                    conn.request("GET", "/library/progress", headers=host)
                    reply = conn.getresponse()
                    revalidate["If-None-Match"] = reply.getheader("ETag")
                    reply.read()
                    conn.close()
                cpu_us, rate, statuses = measured(args.pid, args.port, connections, args.requests, make)
                expected = 304 if "304" in name else 200
                if statuses != {expected: args.requests}:
                    raise SystemExit("%s answered %s" % (name, statuses))
                figures[(name, connections)].append(cpu_us)
                rates[(name, connections)].append(rate)
    commit = statistics.median(commit_cost(args.work, args.tracks, args.requests, args.per_checkpoint)
                               for _ in range(3))
    load = open("/proc/loadavg").read().split()[:3]
    print("play state: %d states stored; load %s on %d cores; %d requests of each kind per run"
          % (stored, " ".join(load), os.cpu_count(), args.requests))
    print("  %-28s %7.1f us of CPU per commit" % ("the database's own commit", commit))
    for connections in args.connections:
        health = statistics.median(figures[("/health", connections)])
        print("  over %d keep-alive connection%s (/health plus the commit: %.1f us):"
              % (connections, "" if connections == 1 else "s", health + commit))
        for name in kinds:
            cpu = statistics.median(figures[(name, connections)])
            print("    %-28s %7.1f us of service CPU per reply (%.2fx /health), %6.0f replies/s"
                  % (name, cpu, cpu / health, statistics.median(rates[(name, connections)])))


if __name__ == "__main__":
    main()
