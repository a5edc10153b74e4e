#!/usr/bin/env python3
"""count.py BINARY TRACE HANDLER: the source files a handler's calls run through.

TRACE holds a line per function entry or exit of an instrumented build (trace.c). For each call
of HANDLER (a demangled name, e.g. voicesync::videoSyncHandler), the functions that ran on its
thread between its entry and its return are looked up (addr2line) to the file that defines them;
the files under src/ are counted, then their union over all calls, by folder; with
COUNT_NAMES=1 also the functions of each file."""
import collections
import os
import subprocess
import sys

binary, trace, handler_name = sys.argv[1:4]
handler = None
for line in subprocess.run(["nm", "-C", binary], capture_output=True, text=True).stdout.splitlines():
    parts = line.split(" ", 2)
    if len(parts) == 3 and parts[1] == "T" and parts[2].startswith(handler_name + "("):
        handler = int(parts[0], 16)
if handler is None:
    sys.exit(f"{handler_name} is not in {binary}")

# running: thread -> [the stack of functions entered since the handler, the addresses seen]. An
# exit pops up to the function it names, so frames an exception unwound without an exit close
# with their caller.
calls, running = [], {}
for line in open(trace):
    thread, event, address = line.split()
    address = int(address, 16)
    if thread in running:
        stack, seen = running[thread]
        if event == "E":
            stack.append(address)
            seen.add(address)
        elif address in stack:
            while stack.pop() != address:
                pass
            if not stack:
                calls.append(seen)
                del running[thread]
    elif event == "E" and address == handler:
        running[thread] = [[address], {address}]

addresses = sorted(set().union(*calls))
lines = subprocess.run(["addr2line", "-f", "-C", "-e", binary] + [hex(a) for a in addresses],
                       capture_output=True, text=True).stdout.splitlines()
where = {}
for i, address in enumerate(addresses):
    name, place = lines[2 * i], lines[2 * i + 1].split(":")[0]
    where[address] = (name, place[place.rfind("/src/") + 1:] if "/src/" in place else place)


def generated(name):
    """What the compiler writes for a type, and the members of platform::Result and http::OrRefusal."""
    name = name.split("(")[0]
    parts = name.split("::")
    if name.startswith(("platform::Result<", "platform::Error::", "http::OrRefusal<")):
        return True
    return len(parts) >= 2 and (parts[-1] == parts[-2] or parts[-1].startswith(("~", "operator=")))


def report(title, keep):
    files = collections.defaultdict(set)
    for call in calls:
        for address in call:
            name, file = where[address]
            if file.startswith("src/") and keep(name):
                files[file].add(name)
    own = [f for f in files if f.split("/")[1] not in ("platform", "json", "http")]
    print(f"{title}: {len(files)} files, {len(own)} of them outside platform/, json/ and http/")
    for folder in sorted({f.split("/")[1] for f in files}):
        names = sorted(f.split("/", 2)[2] for f in files if f.split("/")[1] == folder)
        print(f"  {folder} ({len(names)}): {' '.join(names)}")
        if os.environ.get("COUNT_NAMES"):
            for name in names:
                print(f"    {name}: {'; '.join(sorted(files[f'src/{folder}/{name}']))}")


for n, call in enumerate(calls, 1):
    print(f"call {n}: {len({where[a][1] for a in call if where[a][1].startswith('src/')})} files")
report("every function", lambda name: True)
report("written functions (no constructors, destructors, assignments, Result or OrRefusal members)",
       lambda name: not generated(name))
