#!/usr/bin/env python3
"""First requests for one large subtitle file, all at once: COUNT clients ask for the WebVTT of
a 60 MB sidecar the moment the service starts, then for a 50 MB file of one line that FFmpeg
cannot get through, then for the embedded subtitles of a film read as from a slow share (an
FFmpeg in front of the real one feeds it the film at --film-rate bytes a second, so the read
takes longer than the service waits for a silent FFmpeg). It samples the service and its FFmpeg
children meanwhile and prints the FFmpeg runs at once, their memory and the service's at the
peak, the time each round took, and how long another blocking request waited meanwhile.

Fails when more than one FFmpeg ran at once for any of them, when a reply is not the same for
every client (200 with one body for the sidecar and the film, 500 for the file of one line), or
when a request for the failed file after its round starts FFmpeg again.

    subtitle_flood.py --binary build-test/ovenna-local-streamer [--clients 40]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from servicekit import Client, Service, make_clip

# An FFmpeg that reads a film's subtitles through a pipe it fills slowly, as a slow share would
# deliver the film; every other run goes to the real FFmpeg as it is.
SLOW_FFMPEG = r"""#!/usr/bin/env python3
import os, subprocess, sys, time
args = sys.argv[1:]
real, rate = %r, %d
if "webvtt" not in args or not args[args.index("-i") + 1].endswith(".mkv"):
    os.execv(real, [real] + args)
source = args[args.index("-i") + 1]
args[args.index("-i") + 1] = "pipe:0"
child = subprocess.Popen([real] + args, stdin=subprocess.PIPE)
with open(source, "rb") as film:
    while True:
        chunk = film.read(rate // 10)
        if not chunk:
            break
        try:
            child.stdin.write(chunk)
            child.stdin.flush()
        except BrokenPipeError:
            break
        time.sleep(0.1)
child.stdin.close()
sys.exit(child.wait())
"""


def write_sidecar(path, megabytes):
    """An SRT of about `megabytes` MB of short cues."""
    with open(path, "w", encoding="utf-8") as f:
        size = 0
        i = 0
        while size < megabytes * 1_000_000:
            s = i % 360000
            cue = "%d\n%02d:%02d:%02d,000 --> %02d:%02d:%02d,900\nLine %d of the big file, with an & and <i>italics</i>\n\n" % (
                i + 1, s // 3600, s // 60 % 60, s % 60, s // 3600, s // 60 % 60, s % 60, i)
            f.write(cue)
            size += len(cue)
            i += 1


def descendants(pid):
    """(pid, name, resident KiB) of each process below `pid`, children of every thread first."""
    found = []
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return found
    for task in tasks:
        try:
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                kids = [int(child) for child in f.read().split()]
        except OSError:
            continue
        for child in kids:
            try:
                with open("/proc/%d/comm" % child) as comm:
                    name = comm.read().strip()
                rss = 0
                with open("/proc/%d/status" % child) as status:
                    for line in status:
                        if line.startswith("VmRSS:"):
                            rss = int(line.split()[1])
                found.append((child, name, rss))
            except OSError:
                continue
            found += descendants(child)
    return found


class Sampler(threading.Thread):
    """Samples every 20 ms until stopped: FFmpeg runs at once, their memory, the service's."""

    def __init__(self, service):
        super().__init__(daemon=True)
        self.service = service
        self.stopped = threading.Event()
        self.most_ffmpeg = 0
        self.most_ffmpeg_kib = 0
        self.most_service_kib = 0
        self.ffmpeg_pids = set()
        self.commands = []  # the command line of each FFmpeg run seen

    def run(self):
        while not self.stopped.is_set():
            # Subtitle conversions only, not the service's look at the tools when it starts.
            ffmpeg = []
            for pid, name, rss in descendants(self.service.process.pid):
                if name != "ffmpeg":
                    continue
                try:
                    with open("/proc/%d/cmdline" % pid, "rb") as f:
                        command = f.read().replace(b"\0", b" ").decode("utf-8", "replace")
                except OSError:
                    continue
                # (and not the slow film's FFmpeg in front, a script, before it becomes Python)
                if "webvtt" not in command or "python" in command:
                    continue
                ffmpeg.append(rss)
                if pid not in self.ffmpeg_pids:
                    self.ffmpeg_pids.add(pid)
                    self.commands.append(command)
            self.most_ffmpeg = max(self.most_ffmpeg, len(ffmpeg))
            self.most_ffmpeg_kib = max(self.most_ffmpeg_kib, sum(ffmpeg))
            try:
                self.most_service_kib = max(self.most_service_kib, self.service.rss_kib())
            except OSError:
                pass
            time.sleep(0.02)


def flood(service, clients, path, query):
    """`clients` requests at once; their (status, body) in order, and the seconds it took."""
    replies = [None] * clients
    start = threading.Barrier(clients)

    def one(i):
        client = Client(service.port, timeout=300)
        start.wait()
        status, _, body = client.request("GET", path, query)
        replies[i] = (status, body)
        client.close()

    threads = [threading.Thread(target=one, args=(i,)) for i in range(clients)]
    begun = time.time()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return replies, time.time() - begun


def round_of(service, clients, track, expected_status, label, film="Films/Film.mkv"):
    sampler = Sampler(service)
    sampler.start()
    # Another blocking request, 3 s into the round: how long it waits behind the subtitle
    # requests that hold the service's workers meanwhile.
    blocked = []

    def other():
        time.sleep(3)
        begun = time.time()
        Client(service.port, timeout=300).request("GET", "/library/video/sync", {"id": film})
        blocked.append(time.time() - begun)

    probe = threading.Thread(target=other)
    probe.start()
    replies, seconds = flood(service, clients, "/library/subtitles", {"id": film, "track": track})
    probe.join()
    sampler.stopped.set()
    sampler.join()
    statuses = sorted(set(r[0] for r in replies))
    bodies = set(r[1] for r in replies)
    print("   %s: %d requests in %.1f s, replies %s, %d FFmpeg run(s), at most %d at once, "
          "FFmpeg memory at most %.0f MiB, service memory at most %.0f MiB; a /library/video/sync "
          "request 3 s in answered after %.1f s"
          % (label, clients, seconds, statuses, len(sampler.ffmpeg_pids), sampler.most_ffmpeg,
             sampler.most_ffmpeg_kib / 1024, sampler.most_service_kib / 1024, blocked[0] if blocked else -1))
    problems = []
    if statuses != [expected_status]:
        problems.append("%s: replies %s, expected only %d" % (label, statuses, expected_status))
    if len(bodies) != 1:
        problems.append("%s: %d different bodies" % (label, len(bodies)))
    if sampler.most_ffmpeg > 1 or len(sampler.ffmpeg_pids) > 1:
        problems.append("%s: %d FFmpeg at once, %d in all:\n      %s"
                        % (label, sampler.most_ffmpeg, len(sampler.ffmpeg_pids), "\n      ".join(sampler.commands)))
    return problems, sampler, replies


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--clients", type=int, default=40)
    parser.add_argument("--megabytes", type=int, default=60)
    parser.add_argument("--film-rate", type=int, default=400_000)
    args = parser.parse_args()

    home = tempfile.mkdtemp(prefix="ovenna-subtitles-")
    films = os.path.join(home, "Music", "Films")
    make_clip(os.path.join(films, "Film.mkv"), "remux.mkv")
    write_sidecar(os.path.join(films, "Film.en.srt"), args.megabytes)
    with open(os.path.join(films, "Film.zz.srt"), "w") as f:
        f.write("1\n00:00:01,000 --> 00:00:02,000\n" + "x" * 50_000_000 + "\n")
    # The film: 24 MB at 400 kB a second is a read of a minute, twice the time the service waits
    # for a silent FFmpeg.
    slow = os.path.join(home, "Music", "Slow")
    os.makedirs(slow)
    cues = os.path.join(home, "cues.srt")
    with open(cues, "w") as f:
        f.write("1\n00:00:01,000 --> 00:00:02,000\nat the start\n\n2\n00:00:55,000 --> 00:00:56,000\nnear the end\n")
    subprocess.run(["ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                    "testsrc2=size=640x360:rate=25:duration=60", "-i", cues, "-map", "0:v", "-map", "1:s",
                    "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "3200k", "-c:s", "srt",
                    os.path.join(slow, "Film.mkv")], check=True)
    tools = os.path.join(home, "tools")
    os.makedirs(tools)
    with open(os.path.join(tools, "ffmpeg"), "w") as f:
        f.write(SLOW_FFMPEG % (shutil.which("ffmpeg"), args.film_rate))
    os.chmod(os.path.join(tools, "ffmpeg"), 0o755)
    os.symlink(shutil.which("ffprobe"), os.path.join(tools, "ffprobe"))
    service = Service(args.binary, home, {"PATH": tools + ":" + os.environ.get("PATH", "/usr/bin:/bin")}).wait_ready()
    problems = []
    try:
        found, _, replies = round_of(service, args.clients, 0, 200, "%d MB sidecar" % args.megabytes)
        problems += found
        if replies and not replies[0][1].startswith(b"WEBVTT\n"):
            problems.append("the sidecar's reply is not WebVTT")
        found, _, replies = round_of(service, args.clients, 1, 500, "50 MB file of one line")
        problems += found
        print("   its reply: %s" % replies[0][1].decode("utf-8", "replace").strip())
        again = Sampler(service)
        again.start()
        status, _, _ = Client(service.port).request("GET", "/library/subtitles", {"id": "Films/Film.mkv", "track": 1})
        again.stopped.set()
        again.join()
        if status != 500 or again.ffmpeg_pids:
            problems.append("the failed file again: %d, %d FFmpeg run(s)" % (status, len(again.ffmpeg_pids)))
        found, _, replies = round_of(service, args.clients, 0, 200, "film read at %d kB/s" % (args.film_rate // 1000),
                                     "Slow/Film.mkv")
        problems += found
        if replies and b"near the end" not in replies[0][1]:
            problems.append("the film's subtitles lack the last cue")
    finally:
        service.stop()
    for problem in problems:
        print("   FAILED: " + problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
