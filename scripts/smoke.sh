#!/usr/bin/env bash
# smoke.sh <tosk executable>: a short end-to-end check of an optimised build.
# Prints the version, starts the daemon in a temporary world of its own, waits
# for its ready line, stops it with SIGTERM and checks it leaves cleanly.
set -euo pipefail
tosk="$1"
world="$(mktemp -d "${TMPDIR:-/tmp}/tosk-smoke-XXXXXX")"
pid=""
cleanup() {
  [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null || true
  rm -rf "$world"
}
trap cleanup EXIT

fail() { echo "smoke: $*" >&2; [ -f "$world/daemon.log" ] && cat "$world/daemon.log" >&2; exit 1; }

version="$("$tosk" --version)"
[ "$version" = "tosk 0.42.28" ] || fail "version printed \"$version\""

sock="$world/run/tosk.sock"
env -i PATH=/usr/bin:/bin HOME="$world" TOSK_HOME="$world/tosk-home" TOSK_SOCKET="$sock" \
  TOSK_SERVER="wss://127.0.0.1:9/ws" TOSK_STUN_SERVERS="127.0.0.1:9" TOSK_HTTP_PORT=0 \
  TOSK_NO_SELF_RESTART=1 TOSK_NO_SELF_UPDATE=1 TOSK_LOG=info \
  "$tosk" run >"$world/daemon.log" 2>&1 &
pid=$!

for _ in $(seq 1 200); do
  grep -q "tosk daemon ready" "$world/daemon.log" && break
  kill -0 "$pid" 2>/dev/null || fail "daemon exited before its ready line"
  sleep 0.1
done
grep -q "tosk daemon ready" "$world/daemon.log" || fail "no ready line within 20 s"
[ -S "$sock" ] || fail "no socket at $sock"

kill -TERM "$pid"
status=0
for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$pid" 2>/dev/null && fail "daemon still running 10 s after SIGTERM"
wait "$pid" || status=$?
pid=""
[ "$status" -eq 0 ] || fail "daemon exited with status $status after SIGTERM"
[ -e "$sock" ] && fail "socket left behind at $sock"
echo "smoke: ok ($version; daemon started, answered SIGTERM and removed its socket)"
