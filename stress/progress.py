#!/usr/bin/env python3
"""Where you left off, under stress.

--mode crash: the service is killed with SIGKILL at random moments while writers send positions
(each writer owns its tracks, whose positions only grow), then started again. After each kill
the database (a copy, with its journal) passes SQLite's integrity check; after each restart every
position whose save was answered is there, or a later one that was sent before the kill, and
the service started without setting a database aside.

--mode soak: devices each send a position every second (and revalidate the states every 2 s,
as the page does) for a while: the 99th percentile of the replies to the saves stays under
20 ms, the service's memory stays flat and the database's size bounded.
"""

import argparse
import json
import os
import random
import shutil
import sqlite3
import sys
import tempfile
import threading
import time

import servicekit as kit

DURATION_MS = 7 * 24 * 3600 * 1000  # the longest the service takes: positions may grow a long way


def make_home(work, tracks):
    home = os.path.join(work, "home")
    for n in range(tracks):
        path = os.path.join(home, "Music", "Films", "film-%03d.mp4" % n)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(b"film %d" % n)
    return home


def database_path(home):
    return os.path.join(home, ".config", "Ovenna", "play-state.sqlite")


def track_id(n):
    return "Films/film-%03d.mp4" % n


def stored_positions(port):
    status, reply, data = kit.Client(port, timeout=30).json("GET", "/library/progress")
    if status != 200:
        raise RuntimeError("GET /library/progress answered %d: %s" % (status, data[:200]))
    return {item["id"]: item["positionMs"] for item in reply["items"]}


def integrity_problem(home, work):
    """SQLite's verdict on a copy of the database as the kill left it (with its journal)."""
    copy = os.path.join(work, "check.sqlite")
    for suffix in ("", "-wal"):
        if os.path.exists(copy + suffix):
            os.remove(copy + suffix)
        if os.path.exists(database_path(home) + suffix):
            shutil.copyfile(database_path(home) + suffix, copy + suffix)
    if not os.path.exists(copy):
        return None  # killed before the database was made
    try:
        db = sqlite3.connect(copy)
        verdict = db.execute("PRAGMA integrity_check").fetchone()[0]
        db.close()
        return None if verdict == "ok" else verdict
    except sqlite3.DatabaseError as error:
        return str(error)


def crash(binary, rounds, seconds, seed, writers, tracks):
    rnd = random.Random(seed)
    work = tempfile.mkdtemp(prefix="ovenna-progress-crash-")
    home = make_home(work, tracks)
    acked = {}  # id -> the latest position whose save was answered
    sent = {}   # id -> the latest position sent
    positions = {track_id(n): 5000 for n in range(tracks)}
    failures = []
    answered = 0
    began = time.time()
    done = 0
    for round_number in range(rounds):
        if time.time() - began > seconds:
            break
        service = kit.Service(binary, home, log_path=os.path.join(work, "service.log")).wait_ready()
        stop = threading.Event()
        lock = threading.Lock()

        def writer(index):
            nonlocal answered
            client = kit.Client(service.port, timeout=30)
            own = [track_id(n) for n in range(index, tracks, writers)]
            local = random.Random(seed * 1000 + round_number * 100 + index)
            while not stop.is_set():
                item = local.choice(own)
                with lock:
                    positions[item] += 1000
                    position = positions[item]
                    sent[item] = position
                try:
                    status, _, data = client.request("POST", "/library/progress", body={
                        "id": item, "positionMs": position, "durationMs": DURATION_MS})
                except Exception:
                    client.close()
                    continue
                if status == 200:
                    with lock:
                        acked[item] = max(acked.get(item, 0), position)
                        answered += 1
                elif not stop.is_set():
                    failures.append("round %d: a save answered %d: %s" % (round_number, status, data[:200]))

        threads = [threading.Thread(target=writer, args=(i,)) for i in range(writers)]
        for thread in threads:
            thread.start()
        time.sleep(rnd.uniform(0.05, 0.8))
        stop.set()
        service.kill()
        for thread in threads:
            thread.join()
        problem = integrity_problem(home, work)
        if problem:
            failures.append("round %d: the database after the kill: %s" % (round_number, problem))
        service = kit.Service(binary, home, log_path=os.path.join(work, "service.log")).wait_ready()
        try:
            stored = stored_positions(service.port)
        finally:
            service.stop()
        for item, position in acked.items():
            got = stored.get(item)
            if got is None or got < position or got > sent[item]:
                failures.append("round %d: %s holds %s; answered %d, last sent %d" % (
                    round_number, item, got, position, sent[item]))
        # The database kept what it held: what is there now is what the next round must keep.
        for item, position in stored.items():
            acked[item] = position
        done += 1
        if failures:
            break
    log = open(os.path.join(work, "service.log"), encoding="utf-8", errors="replace").read()
    if "set aside" in log:
        failures.append("a database was set aside: " + log[log.find("set aside") - 100:][:300])
    print("progress crash: %d kill rounds, %d saves answered, seed %d, %d failures" % (done, answered, seed, len(failures)))
    for failure in failures[:20]:
        print("  " + failure)
    if not failures:
        shutil.rmtree(work, ignore_errors=True)
    return not failures


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * fraction))] if ordered else 0.0


def soak(binary, seconds, devices, tracks):
    work = tempfile.mkdtemp(prefix="ovenna-progress-soak-")
    home = make_home(work, tracks)
    service = kit.Service(binary, home, log_path=os.path.join(work, "service.log")).wait_ready()
    stop = threading.Event()
    lock = threading.Lock()
    latencies, failures, memory, sizes = [], [], [], []
    start = time.monotonic()

    def device(index):
        client = kit.Client(service.port, timeout=30)
        reader = kit.Client(service.port, timeout=30)
        item = track_id(index % tracks)
        etag = None
        tick = start + random.Random(index).uniform(0, 1)
        beat = 0
        while not stop.is_set():
            delay = tick - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            tick += 1
            beat += 1
            position = 5000 + int((time.monotonic() - start) * 1000)
            sent = time.monotonic()
            status, _, data = client.request("POST", "/library/progress", body={
                "id": item, "positionMs": position, "durationMs": DURATION_MS})
            took = (time.monotonic() - sent) * 1000
            with lock:
                latencies.append(took)
                if status != 200:
                    failures.append("a save answered %d: %s" % (status, data[:200]))
            if beat % 2 == 0:
                status, headers, _ = reader.request("GET", "/library/progress",
                                                    headers={"If-None-Match": etag} if etag else None)
                if status == 200:
                    etag = headers.get("ETag")
                elif status != 304:
                    with lock:
                        failures.append("a revalidation answered %d" % status)

    threads = [threading.Thread(target=device, args=(i,), daemon=True) for i in range(devices)]
    for thread in threads:
        thread.start()
    while time.monotonic() - start < seconds:
        time.sleep(min(5, seconds / 10))
        memory.append(service.rss_kib("RssAnon"))
        size = sum(os.path.getsize(database_path(home) + s) for s in ("", "-wal")
                   if os.path.exists(database_path(home) + s))
        sizes.append(size)
    stop.set()
    for thread in threads:
        thread.join(10)
    service.stop()
    p50, p99 = percentile(latencies, 0.5), percentile(latencies, 0.99)
    # Flat: the last third of the samples no more than 4 MiB above the second third (the first
    # is the warm-up); bounded: the database and its journal under 8 MiB for a hundred rows.
    third = max(1, len(memory) // 3)
    grown = (max(memory[-third:]) - max(memory[third:2 * third] or memory[:third])) if memory else 0
    if p99 >= 20:
        failures.append("p99 %.1f ms is not under 20 ms" % p99)
    if grown > 4096:
        failures.append("memory grew %d KiB in the last third" % grown)
    if sizes and max(sizes) > 8 * 1024 * 1024:
        failures.append("the database reached %d bytes" % max(sizes))
    print("progress soak: %d devices, %d s, %d saves: p50 %.2f ms, p99 %.2f ms; memory (RssAnon) %s KiB;"
          " database with journal at most %d KiB; %d failures" % (
              devices, seconds, len(latencies), p50, p99,
              "%d..%d" % (min(memory), max(memory)) if memory else "-", max(sizes or [0]) // 1024, len(failures)))
    for failure in sorted(set(failures))[:20]:
        print("  " + failure)
    if not failures:
        shutil.rmtree(work, ignore_errors=True)
    return not failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--mode", choices=("crash", "soak"), required=True)
    parser.add_argument("--rounds", type=int, default=200)
    parser.add_argument("--seconds", type=int, default=600)
    parser.add_argument("--devices", type=int, default=100)
    parser.add_argument("--writers", type=int, default=8)
    parser.add_argument("--seed", type=int, default=int(time.time()))
    args = parser.parse_args()
    if args.mode == "crash":
        ok = crash(args.binary, args.rounds, args.seconds, args.seed, args.writers, tracks=24)
    else:
        ok = soak(args.binary, args.seconds, args.devices, tracks=args.devices)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
