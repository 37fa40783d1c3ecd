#!/usr/bin/env bash
# fuzz.sh <fuzz build dir> <seconds per target>: runs every fuzz target for the
# given time. A crash fails the run; its input is left in <build dir>/fuzz/crashes.
# Each target starts from the committed seeds in fuzz/corpus/<target>/, copied
# into a scratch corpus in the build dir, so the run never writes the repo.
set -euo pipefail
dir="$1"; secs="$2"
seeds="$(cd "$(dirname "$0")/.." && pwd)/fuzz/corpus"
crashes="$dir/fuzz/crashes"; mkdir -p "$crashes"
status=0
for target in "$dir"/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name="$(basename "$target")"
  corpus="$dir/fuzz/corpus/$name"; mkdir -p "$corpus"
  if [ -d "$seeds/$name" ]; then cp -rn "$seeds/$name"/. "$corpus"/; fi
  echo "-- $name (${secs}s, $(ls "$corpus" | wc -l) inputs)"
  if ! "$target" -max_total_time="$secs" -artifact_prefix="$crashes/$name-" \
       -print_final_stats=0 "$corpus" >"$dir/fuzz/$name.log" 2>&1; then
    tail -40 "$dir/fuzz/$name.log"; status=1
  fi
  # A target must not log per input: a long run would fill the disk.
  logged="$(grep -cE '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z \[(TRACE|DEBUG|INFO|WARN|ERROR)\]' "$dir/fuzz/$name.log" || true)"
  if [ "$logged" != "0" ]; then
    echo "$name wrote $logged log lines:"; grep -m5 -E 'Z \[(TRACE|DEBUG|INFO|WARN|ERROR)\]' "$dir/fuzz/$name.log"; status=1
  fi
done
exit $status
