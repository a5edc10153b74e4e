"""What the stress harnesses share: the real service as a child process, tiny media clips made
with the real FFmpeg, a small HTTP client, and the checks of the files the service keeps beside
a source video."""

import hashlib
import http.client
import json
import os
import signal
import socket
import subprocess
import tempfile
import time
import urllib.parse

MANIFEST_SUFFIXES = (".ovenna.json", ".ovenna-timing.json", ".ovenna-synced.json")
COPY_FOR_MANIFEST = {".ovenna.json": ".ovenna.mp4", ".ovenna-synced.json": ".ovenna-synced.mp4"}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Service:
    """The service binary on 127.0.0.1 with its own home, configuration and cache folders."""

    def __init__(self, binary, home, extra_env=None, log_path=None):
        self.binary = os.path.abspath(binary)
        self.home = home
        self.port = free_port()
        self.log_path = log_path or os.path.join(home, "service-%d.log" % self.port)
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "OVENNA_NO_BROWSER": "1",
            "OVENNA_HELPER_ADDR": "127.0.0.1:%d" % self.port,
        }
        for name in ("TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        env.update(extra_env or {})
        self.env = env
        self.log = open(self.log_path, "ab")
        self.retried = False
        self._launch()

    def _launch(self):
        self.process = subprocess.Popen([self.binary], env=self.env, stdout=self.log, stderr=subprocess.STDOUT,
                                        stdin=subprocess.DEVNULL, cwd=self.home)

    def wait_ready(self, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.process.poll() is not None:
                # The port was free a moment ago; another program may have taken it since. Once
                # more on a new one.
                if "could not start on" in self.output() and not self.retried:
                    self.retried = True
                    self.port = free_port()
                    self.env["OVENNA_HELPER_ADDR"] = "127.0.0.1:%d" % self.port
                    self._launch()
                    continue
                raise RuntimeError("service ended at start-up:\n" + self.output()[-4000:])
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return self
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("service not listening after %ds" % timeout)

    def output(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def kill(self):
        """SIGKILL, as a power cut ends it: nothing of the service runs after this."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
        self.process.wait()
        self.log.close()

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()

    def rss_kib(self, field="VmRSS"):
        """Resident memory in KiB; field "RssAnon" for the heap and stacks alone, without the
        pages of the program and its libraries, which count once touched."""
        with open("/proc/%d/status" % self.process.pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        return 0

    def running_tools(self):
        """The names of the child processes (FFmpeg, FFprobe) running now, from any thread."""
        names = []
        task_folder = "/proc/%d/task" % self.process.pid
        try:
            for task in os.listdir(task_folder):
                with open(os.path.join(task_folder, task, "children")) as f:
                    for child in f.read().split():
                        with open("/proc/%s/comm" % child) as comm:
                            names.append(comm.read().strip())
        except OSError:
            pass
        return names

    def open_fds(self):
        """Open descriptors, less the pipes to running FFmpeg and FFprobe children, which come
        and go with the jobs (a leaked pipe would still show in the count of a quiet moment)."""
        folder = "/proc/%d/fd" % self.process.pid
        count = 0
        for name in os.listdir(folder):
            try:
                if not os.readlink(os.path.join(folder, name)).startswith("pipe:"):
                    count += 1
            except OSError:
                pass
        return count


class Client:
    """One keep-alive connection from this computer."""

    def __init__(self, port, timeout=120):
        self.port = port
        self.timeout = timeout
        self.conn = None

    def request(self, method, path, query=None, body=None, headers=None):
        target = path + ("?" + urllib.parse.urlencode(query) if query else "")
        all_headers = {"Host": "127.0.0.1:%d" % self.port}
        all_headers.update(headers or {})
        if body is not None and not isinstance(body, (bytes, str)):
            body = json.dumps(body)
            all_headers["Content-Type"] = "application/json"
        for attempt in (0, 1):
            if self.conn is None:
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=self.timeout)
            try:
                self.conn.request(method, target, body=body, headers=all_headers)
                reply = self.conn.getresponse()
                data = reply.read()
                if reply.getheader("Connection", "").lower() == "close":
                    self.close()
                return reply.status, dict(reply.getheaders()), data
            except (http.client.RemoteDisconnected, BrokenPipeError, ConnectionResetError):
                # A keep-alive connection the server closed between two requests: once more on
                # a fresh one. A second failure is the caller's.
                self.close()
                if attempt == 1:
                    raise

    def json(self, method, path, query=None, body=None):
        status, _, data = self.request(method, path, query, body)
        try:
            return status, json.loads(data) if data else None, data
        except ValueError:
            return status, None, data

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None


CLIP_KINDS = {
    # name: FFmpeg output options; the MKVs cover a plain remux and an audio conversion.
    "remux.mkv": ["-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2"],
    "convert.mkv": ["-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "ac3", "-ac", "2"],
    "clip.mp4": ["-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2",
                 "-movflags", "+faststart"],
}


def make_clip(path, kind, seconds=1, size="64x64"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    subprocess.run(["ffmpeg", "-nostdin", "-y", "-loglevel", "error",
                    "-f", "lavfi", "-i", "testsrc=size=%s:rate=10:duration=%s" % (size, seconds),
                    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=%s" % seconds]
                   + CLIP_KINDS[kind] + ["-shortest", path], check=True)


def make_library(root, layout, seconds=1, size="64x64"):
    """`layout`: relative path -> clip kind. Each kind is encoded once and copied."""
    made = {}
    for relative, kind in sorted(layout.items()):
        target = os.path.join(root, relative)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if kind not in made:
            made[kind] = os.path.join(tempfile.mkdtemp(prefix="ovenna-clip-"), kind)
            make_clip(made[kind], kind, seconds, size)
        with open(made[kind], "rb") as src, open(target, "wb") as dst:
            dst.write(src.read())
    with open(os.path.join(root, "song.mp3"), "wb") as f:
        f.write(b"ID3" + bytes(500))


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def sibling(source, suffix):
    folder, name = os.path.split(source)
    base = name[:name.rfind(".")] if "." in name else name
    return os.path.join(folder, base + suffix)


def member(record, name):
    """A member of a decoded file of the service, whose names match in any letter case."""
    for key, value in record.items():
        if key.lower() == name.lower():
            return value
    return None


def source_of(manifest_path):
    """The source a manifest names (by its SourceFile), or None when it cannot be read."""
    try:
        with open(manifest_path) as f:
            return os.path.join(os.path.dirname(manifest_path), member(json.load(f), "SourceFile"))
    except (OSError, ValueError, KeyError, TypeError):
        return None


def manifest_problem(manifest_path, source):
    """Why the manifest does not vouch for `source` as it is now; None when it does."""
    try:
        with open(manifest_path, "rb") as f:
            text = f.read()
    except OSError as e:
        return "unreadable: %s" % e
    try:
        manifest = json.loads(text)
    except ValueError:
        return "torn or not JSON: %r" % text[:120]
    status = os.stat(source)
    expected = {"Version": 1, "SourceFile": os.path.basename(source), "SourceSize": status.st_size,
                "SourceModified": status.st_mtime_ns}
    if not isinstance(manifest, dict):
        return "not an object"
    for key, value in expected.items():
        if member(manifest, key) != value:
            return "%s is %r, not %r" % (key, member(manifest, key), value)
    if not isinstance(member(manifest, "VoiceSyncMs"), int):
        return "VoiceSyncMs missing"
    return None


def files_below(root):
    for folder, _, names in os.walk(root):
        for name in names:
            yield os.path.join(folder, name)
