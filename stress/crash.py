#!/usr/bin/env python3
"""Crash consistency: the service is killed with SIGKILL at random moments while it prepares
MKVs, saves timings, writes corrected copies and changes its library root, then started again.
After every kill the files are checked; after every restart, the replies.

Checked after each kill:
- every manifest and the configuration file decodes whole (nothing torn);
- every copy the service made (.ovenna.mp4, .ovenna-synced.mp4) has its manifest, valid for the
  source, and FFprobe reads the copy;
- the sources and the files planted at reserved names are byte for byte as before;
- the configuration names one of the two roots and keeps the first pair token;
- every timing whose save was answered is on disk, or a timing sent after it.
Checked after each restart:
- the list matches the root the configuration names; each MKV's prepare GET reads "ready"
  exactly when its copy and a valid manifest are there, else "not-started";
- a POST over the planted copy answers 409 and leaves it alone; the corrected endpoint reads
  "ready" only when the corrected manifest proves the offset;
- a ready copy is served through /library/mkv/file byte for byte.
"""

import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import threading
import time

import servicekit as kit

MKVS = ["Show/remux.mkv", "Show/convert.mkv", "Show/second.mkv"]
MP4S = ["Film/clip.mp4", "Film/other.mp4"]
PLANTED_MKV = "Film/user.mkv"  # a user file stands at its prepared-copy name
OFFSETS = [0, 50, -100, 150]
CORRECTED_MS = 100


class Round:
    def __init__(self, port, roots, acks, lock):
        self.port = port
        self.roots = roots
        # (kind, id) -> saves sent: {"value", "start", "end"}; "end" is None while unanswered.
        self.acks = acks
        self.lock = lock
        self.stop = threading.Event()
        self.unexpected = []

    def expect(self, what, status, allowed, data=b""):
        if status not in allowed and not self.stop.is_set():
            self.unexpected.append("%s answered %d: %s" % (what, status, data[:200]))

    def worker(self, seed):
        rnd = random.Random(seed)
        client = kit.Client(self.port, timeout=30)
        while not self.stop.is_set():
            try:
                self.one_action(client, rnd)
            except Exception:  # the kill ends every request in flight
                client.close()
                if not self.stop.is_set():
                    time.sleep(0.01)
        client.close()

    def save_timing(self, client, kind, item, value):
        save = {"value": value, "start": time.monotonic(), "end": None}
        with self.lock:
            self.acks.setdefault((kind, item), []).append(save)
        path = "/library/mkv/timing" if kind == "mkv" else "/library/video/timing"
        status, _, data = client.request("POST", path, body={"id": item, "voiceSyncMs": value})
        with self.lock:
            if status == 200:
                save["end"] = time.monotonic()
            else:
                self.acks[(kind, item)].remove(save)
        # 404: the other root is the library; 409: an MKV not prepared or previewed yet.
        self.expect(path, status, (200, 404, 409) if kind == "mkv" else (200, 404), data)

    def one_action(self, client, rnd):
        action = rnd.randrange(6)
        if action == 0:
            item, offset = rnd.choice(MKVS), rnd.choice(OFFSETS)
            status, _, data = client.request(rnd.choice(["POST", "POST", "GET"]), "/library/mkv/prepare",
                                             {"id": item, "voiceSyncMs": offset})
            # 409: a copy caught between its rename and its manifest, as the text allows.
            self.expect("prepare", status, (200, 404, 409), data)
        elif action == 1:
            self.save_timing(client, "mkv", rnd.choice(MKVS), rnd.choice(OFFSETS))
        elif action == 2:
            self.save_timing(client, "video", rnd.choice(MP4S), rnd.randrange(-40, 41) * 50)
        elif action == 3:
            status, _, data = client.request("POST", "/library/video/corrected",
                                             {"id": rnd.choice(MP4S), "voiceSyncMs": CORRECTED_MS})
            self.expect("corrected", status, (200, 404), data)
        elif action == 4 and rnd.random() < 0.3:
            status, _, data = client.request("POST", "/library/set-root", body={"root": rnd.choice(self.roots)})
            self.expect("set-root", status, (200,), data)
        else:
            status, _, data = client.request("POST", "/library/video/sync",
                                             {"id": rnd.choice(MP4S), "voiceSyncMs": rnd.choice(OFFSETS)})
            self.expect("video sync", status, (200, 404, 409), data)


class Harness:
    def __init__(self, binary, work):
        self.binary = binary
        self.work = work
        self.home = os.path.join(work, "home")
        os.makedirs(self.home)
        self.root_a = os.path.join(work, "library-a")
        self.root_b = os.path.join(work, "library-b")
        layout = {m: ("convert.mkv" if "convert" in m else "remux.mkv") for m in MKVS + [PLANTED_MKV]}
        layout.update({m: "clip.mp4" for m in MP4S})
        kit.make_library(self.root_a, layout, seconds=6, size="320x240")
        kit.make_library(self.root_b, {"Other/episode.mkv": "remux.mkv"})
        # Files of reserved names that the user made: never to be touched.
        self.planted = {
            kit.sibling(os.path.join(self.root_a, PLANTED_MKV), ".ovenna.mp4"): b"the user's own file\n",
        }
        for path, content in self.planted.items():
            with open(path, "wb") as f:
                f.write(content)
        self.sources = {p: kit.sha256(p) for root in (self.root_a, self.root_b) for p in kit.files_below(root)}
        self.config_path = os.path.join(self.home, ".config", "Ovenna", "local-config.json")
        self.acks = {}
        self.lock = threading.Lock()
        self.pair_token = None
        self.probed = {}
        self.failures = []
        self.leftover_parts = set()

    # -- after a kill --------------------------------------------------------------------------
    def check_files(self, round_number):
        fail = lambda text: self.failures.append("round %d: %s" % (round_number, text))
        for path, digest in self.sources.items():
            if not os.path.exists(path) or kit.sha256(path) != digest:
                fail("source or user file changed: %s" % path)
        for root in (self.root_a, self.root_b):
            for path in kit.files_below(root):
                if path.endswith(".part") or ".part." in os.path.basename(path):
                    self.leftover_parts.add(os.path.relpath(path, self.work))
                    continue
                for suffix in kit.MANIFEST_SUFFIXES:
                    if path.endswith(suffix):
                        try:
                            with open(path) as f:
                                json.load(f)
                        except ValueError:
                            fail("torn manifest %s" % path)
                for suffix, manifest_suffix in ((".ovenna.mp4", ".ovenna.json"),
                                                (".ovenna-synced.mp4", ".ovenna-synced.json")):
                    if not path.endswith(suffix) or path in self.planted:
                        continue
                    base = path[: -len(suffix)]
                    sources = [s for s in self.sources if s.startswith(base + ".") and
                               kit.sibling(s, suffix) == path]
                    if not sources:
                        fail("a copy of no source: %s" % path)
                        continue
                    problem = kit.manifest_problem(base + manifest_suffix, sources[0])
                    if problem:
                        fail("copy %s without a valid manifest: %s" % (os.path.relpath(path, self.work), problem))
                    else:
                        self.check_playable(path, round_number)
        try:
            with open(self.config_path) as f:
                config = json.load(f)
        except (OSError, ValueError) as e:
            fail("configuration file torn or missing: %s" % e)
            config = {}
        if config:
            if kit.member(config, "LibraryRoot") not in (self.root_a, self.root_b):
                fail("configuration names root %r" % kit.member(config, "LibraryRoot"))
            if self.pair_token is None:
                self.pair_token = kit.member(config, "PairToken")
            elif kit.member(config, "PairToken") != self.pair_token:
                fail("pair token changed or lost")
        self.check_timings(fail)

    def check_playable(self, path, round_number):
        key = (path, os.stat(path).st_mtime_ns)
        if key in self.probed:
            return
        run = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path],
                             capture_output=True, text=True)
        self.probed[key] = run.returncode == 0 and run.stdout.strip() not in ("", "N/A")
        if not self.probed[key]:
            self.failures.append("round %d: copy %s does not read: %s" % (round_number, path, run.stderr[:200]))

    def disk_timing(self, kind, item):
        source = os.path.join(self.root_a, item)
        manifest = kit.sibling(source, ".ovenna.json" if kind == "mkv" else ".ovenna-timing.json")
        if kit.manifest_problem(manifest, source):
            return None
        with open(manifest) as f:
            return kit.member(json.load(f), "VoiceSyncMs")

    def check_timings(self, fail):
        """The disk holds a timing whose save was answered and not overtaken by a save that
        began after that answer, or one still unanswered at the kill (either may have won)."""
        with self.lock:
            for (kind, item), saves in self.acks.items():
                answered = [s for s in saves if s["end"] is not None]
                if not answered:
                    continue
                latest_start = max(s["start"] for s in answered)
                allowed = {s["value"] for s in saves if s["end"] is None or s["end"] >= latest_start}
                on_disk = self.disk_timing(kind, item)
                if on_disk not in allowed:
                    fail("timing of %s lost: disk has %r, saves that could stand: %r" % (item, on_disk, sorted(allowed)))
                # What the disk holds now is what later answers must keep.
                now = time.monotonic()
                saves[:] = [{"value": on_disk, "start": now, "end": now}]

    def clear_some_work(self, rnd):
        """Removes finished work the way a user tidying up would (copies whose manifests prove
        them the service's, and the preview cache), so that later rounds start jobs again."""
        if rnd.random() < 0.3:
            return
        for item, copy_suffix, manifest_suffix in ((rnd.choice(MKVS), ".ovenna.mp4", ".ovenna.json"),
                                                    (rnd.choice(MP4S), ".ovenna-synced.mp4", ".ovenna-synced.json")):
            source = os.path.join(self.root_a, item)
            copy, manifest = kit.sibling(source, copy_suffix), kit.sibling(source, manifest_suffix)
            if os.path.exists(copy) and not kit.manifest_problem(manifest, source):
                os.remove(copy)
                os.remove(manifest)
                with self.lock:
                    self.acks.pop(("mkv", item), None)
        cache = os.path.join(self.home, ".cache", "Ovenna", "mkv-cache")
        for path in kit.files_below(cache):
            os.remove(path)

    # -- after a restart -----------------------------------------------------------------------
    def check_replies(self, port, round_number):
        fail = lambda text: self.failures.append("round %d after restart: %s" % (round_number, text))
        client = kit.Client(port)
        with open(self.config_path) as f:
            root = kit.member(json.load(f), "LibraryRoot")
        status, tracks, _ = client.json("GET", "/library/list")
        listed = sorted(t["id"] for t in tracks) if status == 200 else None
        # The scan passes over names holding ".ovenna." (copies, manifests, their temporaries)
        # and over the torn temporaries of corrected copies (".ovenna-synced.part.mp4") that a
        # kill leaves; a finished corrected copy (".ovenna-synced.mp4") is the user's and is listed.
        def listed_name(name):
            lower = name.lower()
            if ".ovenna." in lower or not lower.endswith((".mkv", ".mp4", ".mp3")):
                return False
            return not (lower.endswith(".part.mp4") and ".ovenna-" in lower)
        on_disk = sorted(os.path.relpath(p, root) for p in kit.files_below(root)
                         if listed_name(os.path.basename(p)))
        if listed != on_disk:
            fail("list %r, disk %r" % (listed, on_disk))
        if root != self.root_a:
            client.close()
            return
        for item in MKVS:
            source = os.path.join(root, item)
            copy = kit.sibling(source, ".ovenna.mp4")
            ready = os.path.exists(copy) and not kit.manifest_problem(kit.sibling(source, ".ovenna.json"), source)
            status, reply, data = client.json("GET", "/library/mkv/prepare", {"id": item, "voiceSyncMs": 0})
            got = reply["preparation"]["status"] if status == 200 else data
            if got != ("ready" if ready else "not-started"):
                fail("prepare GET %s: %r (copy ready on disk: %s)" % (item, got, ready))
            if ready:
                status, _, body = client.request("GET", "/library/mkv/file", {"id": item, "voiceSyncMs": 0})
                with open(copy, "rb") as f:
                    if status != 200 or body != f.read():
                        fail("mkv/file of %s: %d, %d bytes" % (item, status, len(body)))
        status, _, data = client.request("POST", "/library/mkv/prepare", {"id": PLANTED_MKV, "voiceSyncMs": 0})
        if status != 409:
            fail("POST over the planted copy answered %d %r" % (status, data[:120]))
        for item in MP4S:
            source = os.path.join(root, item)
            copy = kit.sibling(source, ".ovenna-synced.mp4")
            status, reply, data = client.json("GET", "/library/video/corrected", {"id": item, "voiceSyncMs": CORRECTED_MS})
            if status != 200:
                fail("corrected GET %s answered %d %r" % (item, status, data[:120]))
                continue
            got = reply["preparation"]["status"]
            manifest = kit.sibling(source, ".ovenna-synced.json")
            proven = (os.path.exists(copy) and not kit.manifest_problem(manifest, source)
                      and kit.member(json.load(open(manifest)), "VoiceSyncMs") == CORRECTED_MS)
            expected = "ready" if proven else ("error" if os.path.exists(copy) else "not-started")
            if got != expected:
                fail("corrected GET %s: %s, expected %s" % (item, got, expected))
        client.close()

    def run(self, rounds, seconds, seed):
        rnd = random.Random(seed)
        started = time.time()
        done = 0
        kills_in_job = 0
        for number in range(1, rounds + 1):
            if time.time() - started > seconds:
                break
            service = kit.Service(self.binary, self.home, log_path=os.path.join(self.work, "service.log"))
            try:
                service.wait_ready()
            except RuntimeError as e:
                self.failures.append("round %d: %s" % (number, e))
                service.kill()
                break
            if number > 1:
                try:
                    self.check_replies(service.port, number)
                except Exception as e:
                    self.failures.append("round %d after restart: %r" % (number, e))
            if number == 1:
                kit.Client(service.port).request("POST", "/library/set-root", body={"root": self.root_a})
            current = Round(service.port, [self.root_a, self.root_b], self.acks, self.lock)
            workers = [threading.Thread(target=current.worker, args=(rnd.random(),)) for _ in range(4)]
            for w in workers:
                w.start()
            if rnd.random() < 0.5:
                time.sleep(rnd.uniform(0.05, 2.5))
            else:
                # Near the end of a job: its copy and manifest are written just after FFmpeg ends.
                deadline = time.time() + 3
                while time.time() < deadline and "ffmpeg" not in service.running_tools():
                    time.sleep(0.002)
                while time.time() < deadline + 3 and "ffmpeg" in service.running_tools():
                    time.sleep(0.002)
                time.sleep(rnd.choice([0, rnd.uniform(0, 0.05), rnd.uniform(0, 0.3)]))
            if "ffmpeg" in service.running_tools():
                kills_in_job += 1
            service.kill()
            current.stop.set()
            for w in workers:
                w.join()
            self.failures.extend("round %d: %s" % (number, u) for u in current.unexpected)
            self.check_files(number)
            self.clear_some_work(rnd)
            done = number
        return done, kills_in_job


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--rounds", type=int, default=200)
    parser.add_argument("--seconds", type=int, default=1200, help="stop starting rounds after this")
    parser.add_argument("--seed", type=int, default=int(time.time()))
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="ovenna-crash-")
    harness = Harness(args.binary, work)
    done, in_job = harness.run(args.rounds, args.seconds, args.seed)
    print("crash consistency: %d kill rounds (%d while FFmpeg ran), seed %d, %d failures"
          % (done, in_job, args.seed, len(harness.failures)))
    if harness.leftover_parts:
        print("  temporary files left by kills: %s" % ", ".join(sorted(harness.leftover_parts)[:10]))
    # A fault found once tends to stay on disk for the rounds after: each text once.
    seen = set()
    for failure in harness.failures:
        text = failure.split(": ", 1)[-1]
        if text not in seen and len(seen) < 30:
            seen.add(text)
            print("  FAIL " + failure)
    ok = not harness.failures and done >= min(args.rounds, 1)
    if ok:
        subprocess.run(["rm", "-rf", work])
    else:
        print("  files kept in " + work)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
