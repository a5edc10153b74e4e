#!/usr/bin/env python3
"""Mixed load against the real service, in two forms.

--mode concurrency (for the ThreadSanitizer build): a few clients run list, file ranges,
  set-root, prepare (several ids and offsets), timing saves and health at once for a bounded
  time. Afterwards, with the jobs finished: no job is left "preparing", every copy has a valid
  manifest and no temporary file is left, the sources are unchanged, the list and health agree
  with the disk and with each other, and the service printed no sanitizer report.
--mode soak: 64 keep-alive connections of the same mix while FFmpeg jobs run all the time (a
  driver keeps two going); resident memory and open descriptors are sampled every 5 s. Passes
  when no reply is one the endpoints are not meant to give and, for runs of 5 minutes or more,
  the last minute's memory and descriptors are within 5 % of the second minute's (descriptors
  without the pipes to running tools, which come and go with the jobs).
"""

import argparse
import json
import os
import random
import sys
import tempfile
import threading
import time

import servicekit as kit

SANITIZER_MARKS = ("WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "runtime error:",
                   "ERROR: LeakSanitizer")


class Load:
    def __init__(self, port, root_a, root_b, mkvs, mp4s, offsets):
        self.port = port
        self.root_a, self.root_b = root_a, root_b
        self.mkvs, self.mp4s, self.offsets = mkvs, mp4s, offsets
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.counts = {}
        self.unexpected = []
        self.posted = set()  # (path, id, offset) asked for work
        self.set_root_enabled = True

    def note(self, what, status, allowed, data):
        with self.lock:
            self.counts[what] = self.counts.get(what, 0) + 1
            if status not in allowed:
                self.unexpected.append("%s -> %d %r" % (what, status, data[:160]))

    def client_loop(self, seed, weights):
        rnd = random.Random(seed)
        client = kit.Client(self.port)
        actions = [a for a, w in weights for _ in range(w)]
        while not self.stop.is_set():
            action = rnd.choice(actions)
            try:
                getattr(self, "do_" + action)(client, rnd)
            except Exception as e:  # a failed connection is a finding, not a crash of the harness
                client.close()
                with self.lock:
                    self.unexpected.append("%s -> %r" % (action, e))
        client.close()

    def do_list(self, client, rnd):
        status, _, data = client.request("GET", "/library/list")
        self.note("list", status, (200,), data)

    def do_health(self, client, rnd):
        status, _, data = client.request("GET", "/health")
        self.note("health", status, (200,), data)

    def do_range(self, client, rnd):
        item = rnd.choice(self.mkvs + self.mp4s)
        first = rnd.randrange(0, 4000)
        status, _, data = client.request("GET", "/library/file", {"id": item},
                                         headers={"Range": "bytes=%d-%d" % (first, first + rnd.randrange(1, 60000))})
        # 404 while the other root is the library.
        self.note("file range", status, (206, 404) if self.set_root_enabled else (206,), data)

    def do_setroot(self, client, rnd):
        if not self.set_root_enabled:
            return
        root = self.root_b if rnd.random() < 0.2 else self.root_a
        status, _, data = client.request("POST", "/library/set-root", body={"root": root})
        self.note("set-root", status, (200,), data)
        if root == self.root_b:
            status, _, data = client.request("POST", "/library/set-root", body={"root": self.root_a})
            self.note("set-root", status, (200,), data)

    def do_prepare(self, client, rnd):
        item, offset = rnd.choice(self.mkvs), rnd.choice(self.offsets)
        method = rnd.choice(["GET", "POST"])
        if method == "POST":
            with self.lock:
                self.posted.add(("/library/mkv/prepare", item, offset))
        status, _, data = client.request(method, "/library/mkv/prepare", {"id": item, "voiceSyncMs": offset})
        self.note("prepare", status, (200, 404) if self.set_root_enabled else (200,), data)

    def do_mkvfile(self, client, rnd):
        item, offset = rnd.choice(self.mkvs), rnd.choice(self.offsets)
        status, _, data = client.request("GET", "/library/mkv/file", {"id": item, "voiceSyncMs": offset},
                                         headers={"Range": "bytes=0-9999"})
        # 409 "MKV compatibility copy is not ready" until the record reads "ready".
        self.note("mkv file", status, (200, 206, 409), data)

    def do_timing(self, client, rnd):
        if rnd.random() < 0.5:
            item, offset = rnd.choice(self.mkvs), rnd.choice(self.offsets)
            status, _, data = client.request("POST", "/library/mkv/timing", body={"id": item, "voiceSyncMs": offset})
            # 409 until the MKV is prepared and that offset previewed.
            self.note("mkv timing", status, (200, 404, 409), data)
        else:
            item = rnd.choice(self.mp4s)
            status, _, data = client.request("POST", "/library/video/timing",
                                             body={"id": item, "voiceSyncMs": rnd.randrange(-40, 41) * 50})
            self.note("video timing", status, (200, 404) if self.set_root_enabled else (200,), data)

    def do_videosync(self, client, rnd):
        item, offset = rnd.choice(self.mp4s), rnd.choice(self.offsets)
        status, _, data = client.request("GET", "/library/video/sync", {"id": item, "voiceSyncMs": offset})
        self.note("video sync", status, (200, 404) if self.set_root_enabled else (200,), data)


MIX = [("list", 5), ("health", 3), ("range", 6), ("prepare", 3), ("mkvfile", 2), ("timing", 1), ("videosync", 1),
       ("setroot", 1)]


def sanitizer_reports(service):
    text = service.output()
    return [mark for mark in SANITIZER_MARKS if mark in text]


def wait_for_jobs(load, client, timeout):
    """Polls every posted key until none reads "preparing"; returns the keys still preparing."""
    deadline = time.time() + timeout
    pending = sorted(load.posted)
    while pending and time.time() < deadline:
        still = []
        for path, item, offset in pending:
            status, reply, _ = client.json("GET", path, {"id": item, "voiceSyncMs": offset})
            if status == 200 and reply["preparation"]["status"] == "preparing":
                still.append((path, item, offset))
        pending = still
        if pending:
            time.sleep(0.5)
    return pending


def list_problems(client, root):
    problems = []
    status, tracks, _ = client.json("GET", "/library/list")
    status_h, health, _ = client.json("GET", "/health")
    if status != 200 or status_h != 200:
        problems.append("list %d, health %d" % (status, status_h))
    else:
        if json.dumps(health).find(root) < 0:
            problems.append("health does not name the root: %r" % health)
        for t in tracks:
            source = os.path.join(root, t["id"])
            if t["mediaType"] != "video":
                continue
            manifest = kit.sibling(source, ".ovenna.json" if source.endswith(".mkv") else ".ovenna-timing.json")
            on_disk = 0 if kit.manifest_problem(manifest, source) else kit.member(json.load(open(manifest)), "VoiceSyncMs")
            if t.get("voiceSyncMs", 0) != on_disk:
                problems.append("list shows %s at %r ms, its manifest %r" % (t["id"], t.get("voiceSyncMs", 0), on_disk))
    return problems


def check_consistency(load, service, root, sources):
    failures = []
    client = kit.Client(service.port)
    stuck = wait_for_jobs(load, client, 300)
    if stuck:
        failures.append("jobs still preparing: %r" % stuck[:5])
    for path, digest in sources.items():
        if kit.sha256(path) != digest:
            failures.append("source changed: " + path)
    for path in kit.files_below(root):
        name = os.path.basename(path)
        if ".part" in name:
            failures.append("temporary file left: " + path)
        for suffix, manifest in ((".ovenna.mp4", ".ovenna.json"), (".ovenna-synced.mp4", ".ovenna-synced.json")):
            if name.endswith(suffix):
                owners = [s for s in sources if kit.sibling(s, suffix) == path]
                problem = kit.manifest_problem(path[: -len(suffix)] + manifest, owners[0]) if owners else "no source"
                if problem:
                    failures.append("copy %s: %s" % (name, problem))
    for path, item, offset in sorted(load.posted):
        status, reply, _ = client.json("GET", path, {"id": item, "voiceSyncMs": offset})
        record = reply["preparation"] if status == 200 else {}
        if record.get("status") not in ("ready", "error") or (
                record.get("status") == "error" and not record.get("message", "").endswith(
                    "The original file was not changed.")):
            failures.append("%s %s %d: %r" % (path, item, offset, record or status))
    # The list follows the disk through the folder watch, which may still be applying the last
    # writes of the load (a refresh at most once a second, slower under ThreadSanitizer): a
    # difference counts only when it is still there after a few seconds.
    for attempt in range(20):
        list_failures = list_problems(client, root)
        if not list_failures:
            break
        time.sleep(0.5)
    failures.extend(list_failures)
    client.close()
    return failures


def soak_jobs(load, service, rnd):
    """Keeps two FFmpeg jobs going: posts new work whenever fewer are running."""
    client = kit.Client(service.port)
    combos = [("/library/mkv/prepare", i, o) for i in load.mkvs for o in range(-2000, 2001, 50)]
    combos += [("/library/video/sync", i, o) for i in load.mp4s for o in range(-2000, 2001, 50) if o]
    combos += [("/library/video/corrected", i, 100) for i in load.mp4s]
    rnd.shuffle(combos)
    running = []
    while not load.stop.is_set() and combos:
        still = []
        for path, item, offset in running:
            status, reply, _ = client.json("GET", path, {"id": item, "voiceSyncMs": offset})
            if status == 200 and reply["preparation"]["status"] == "preparing":
                still.append((path, item, offset))
        running = still
        while len(running) < 2 and combos:
            path, item, offset = combos.pop()
            status, reply, data = client.json("POST", path, {"id": item, "voiceSyncMs": offset})
            load.note("job start", status, (200,), data)
            if status == 200 and reply["preparation"]["status"] == "preparing":
                running.append((path, item, offset))
        time.sleep(0.5)
    client.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--mode", choices=["concurrency", "soak"], required=True)
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--connections", type=int, default=8)
    parser.add_argument("--seed", type=int, default=int(time.time()))
    args = parser.parse_args()
    rnd = random.Random(args.seed)

    work = tempfile.mkdtemp(prefix="ovenna-%s-" % args.mode)
    home = os.path.join(work, "home")
    os.makedirs(home)
    root_a, root_b = os.path.join(work, "library-a"), os.path.join(work, "library-b")
    copies = 8 if args.mode == "soak" else 2
    mkvs = ["Show/remux-%d.mkv" % i for i in range(copies // 2)] + ["Show/convert-%d.mkv" % i for i in range(copies // 2)]
    mp4s = ["Film/clip-%d.mp4" % i for i in range(copies)]
    layout = {m: ("convert.mkv" if "convert" in m else "remux.mkv") for m in mkvs}
    layout.update({m: "clip.mp4" for m in mp4s})
    seconds_of_clip, size = (6, "320x240") if args.mode == "soak" else (1, "64x64")
    kit.make_library(root_a, layout, seconds_of_clip, size)
    kit.make_library(root_b, {"Other/episode.mkv": "remux.mkv"})
    sources = {p: kit.sha256(p) for p in kit.files_below(root_a)}

    service = kit.Service(args.binary, home, {"OVENNA_CONFIG_ROOT": os.path.join(home, "config")}).wait_ready(120)
    setup = kit.Client(service.port)
    status, _, data = setup.request("POST", "/library/set-root", body={"root": root_a})
    assert status == 200, data
    setup.close()
    offsets = [0, 50, -50, 100]
    load = Load(service.port, root_a, root_b, mkvs, mp4s, offsets)
    threads = []
    if args.mode == "soak":
        load.set_root_enabled = False  # one library throughout, so memory figures compare
        mix = [m for m in MIX if m[0] != "setroot"]
        threads.append(threading.Thread(target=soak_jobs, args=(load, service, random.Random(rnd.random()))))
    else:
        mix = MIX
    threads += [threading.Thread(target=load.client_loop, args=(rnd.random(), mix)) for _ in range(args.connections)]
    for t in threads:
        t.start()

    samples = []  # (seconds since start, rss KiB, open descriptors, FFmpeg running, anonymous rss KiB)
    started = time.time()
    while time.time() - started < args.seconds:
        time.sleep(5 if args.mode == "soak" else 1)
        ffmpeg = "ffmpeg" in service.running_tools()
        if service.process.poll() is not None:
            break
        samples.append((time.time() - started, service.rss_kib(), service.open_fds(), ffmpeg,
                        service.rss_kib("RssAnon")))
    load.stop.set()
    for t in threads:
        t.join()

    failures = []
    if service.process.poll() is not None:
        failures.append("the service ended during the run")
    else:
        load.set_root_enabled = False
        failures += check_consistency(load, service, root_a, sources)
    service.stop()
    failures += ["sanitizer report: " + r for r in sanitizer_reports(service)]
    failures += ["unexpected reply: " + u for u in load.unexpected[:20]]
    total = sum(load.counts.values())
    print("%s: %d requests in %ds over %d connections, %d posted jobs; %s" % (
        args.mode, total, args.seconds, args.connections, len(load.posted),
        ", ".join("%s %d" % kv for kv in sorted(load.counts.items()))))
    if samples:
        def window(first, last):
            chosen = [s for s in samples if first <= s[0] < last] or samples[-1:]
            return (sum(s[1] for s in chosen) / len(chosen), sum(s[2] for s in chosen) / len(chosen))
        second = window(60, 120) if args.seconds >= 120 else window(args.seconds * 0.25, args.seconds * 0.5)
        last = window(args.seconds - 60, args.seconds + 1) if args.seconds >= 120 else window(args.seconds * 0.75, args.seconds + 1)
        busy = sum(1 for s in samples if s[3]) / len(samples)
        print("  rss %.1f MiB -> %.1f MiB (%+.1f%%), descriptors %.0f -> %.0f (%+.1f%%), FFmpeg running in %d%% of samples"
              % (second[0] / 1024, last[0] / 1024, 100 * (last[0] / second[0] - 1), second[1], last[1],
                 100 * (last[1] / second[1] - 1), 100 * busy))
        minutes = {}
        for at, rss, fds, _, anon in samples:
            minutes.setdefault(int(at // 60), []).append((rss, anon, fds))
        if len(minutes) > 1:
            print("  per minute (rss MiB / of it anonymous MiB / descriptors): " + ", ".join(
                "%.1f/%.1f/%.0f" % tuple(sum(sample[i] for sample in v) / len(v) / (1 if i == 2 else 1024)
                                         for i in range(3))
                for _, v in sorted(minutes.items())))
        if args.mode == "soak" and args.seconds >= 300:
            if last[0] > second[0] * 1.05 or last[1] > second[1] * 1.05:
                failures.append("memory or descriptors grew more than 5 %")
    for f in failures:
        print("  FAIL " + f)
    if failures:
        print("  service log and files kept in " + work)
    else:
        os.system("rm -rf '%s'" % work)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
