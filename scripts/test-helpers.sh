# shellcheck shell=bash
# Sourced by the test scripts.

# free_port prints a loopback port the system says is free, one it
# hands out for port 0 when Node.js or Python is there, else a random one that `ss` shows no
# listener on. Another program may take it before the caller does, so callers try once more on
# a new port when theirs is taken.
free_port() {
  local port
  if command -v node >/dev/null; then
    node -e "const s=require('net').createServer().listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})"
    return
  fi
  if command -v python3 >/dev/null; then
    python3 -c "import socket; s=socket.socket(); s.bind(('127.0.0.1', 0)); print(s.getsockname()[1])"
    return
  fi
  for _ in $(seq 1 100); do
    port=$((20000 + RANDOM % 12000))
    [ -z "$(ss -Htln "sport = :$port")" ] && { echo "$port"; return; }
  done
  echo "no free port found" >&2
  return 1
}

# Checks that go on after a failure: `fail MESSAGE` counts it, `step NAME` names the next group
# of checks and prints how long the one before took, `step_done` ends the last, and
# `end_checks WHAT` ends the script, non-zero when any check failed.
failures=0
step_started=""
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
step() { step_done; echo "== $*"; step_started=$SECONDS; }
step_done() { [ -z "$step_started" ] || echo "   ($((SECONDS - step_started)) s)"; }
end_checks() {
  step_done
  step_started=""
  if [ "$failures" -gt 0 ]; then
    echo "== $failures $1 checks failed" >&2
    exit 1
  fi
  echo "== all $1 checks passed"
}
