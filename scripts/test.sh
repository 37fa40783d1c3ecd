#!/usr/bin/env bash
# Sets up the machine and runs every test: every suite once in the
# AddressSanitizer + UndefinedBehaviorSanitizer build, an optimised build of
# `tosk` with a short end-to-end smoke run, and a short run of every fuzz
# target. Ends non-zero on any failure. Prints the wall time and the CPU time
# (user + system of everything it ran) of each phase, and the totals.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="$(nproc)"

# Without debug information: it doubles the compile time of the heavier files
# and the disk the build takes. Sanitizer reports still name every function.
# ccache reuses work across clones of the tree and across the builds below.
export CCACHE_BASEDIR="$root"
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime

# Sets `cpu_now` to the CPU seconds (user + system) of the children this
# shell has waited for. `times` must run in this shell, not a subshell.
times_file="$(mktemp)"
trap 'rm -f "$times_file"' EXIT
cpu_now=0
read_cpu() {
  times >"$times_file"
  cpu_now="$(tail -n 1 "$times_file" | awk '{
    t = 0
    for (i = 1; i <= 2; i++) { split($i, p, "m"); sub("s", "", p[2]); t += p[1] * 60 + p[2] }
    printf "%.1f", t
  }')"
}

phase_name="" phase_wall=0 phase_cpu=0 report=""
phase_end() {
  [ -n "$phase_name" ] || return 0
  read_cpu
  local wall=$((SECONDS - phase_wall)) cpu
  cpu="$(awk -v a="$cpu_now" -v b="$phase_cpu" 'BEGIN { printf "%.1f", (a - b) / 60 }')"
  report+="$(printf '  %-28s %5d s wall %7s CPU-min' "$phase_name" "$wall" "$cpu")"$'\n'
  echo "== $phase_name: ${wall} s wall, ${cpu} CPU-minutes =="
}
phase() {
  phase_end
  read_cpu
  phase_name="$1" phase_wall=$SECONDS phase_cpu="$cpu_now"
  echo "== $phase_name (at ${SECONDS}s) =="
}

phase "setup"
"$root/scripts/setup.sh"

phase "sanitizer build"
build="$root/build-asan"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O1 -DTOSK_SANITIZE=ON -DTOSK_UNITY_WHOLE=ON
cmake --build "$build" -j "$jobs"

phase "sanitizer tests"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 600

# The same build the README's first command makes, so that command is quick
# after this one.
phase "optimised build and smoke"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
  -DTOSK_BUILD_TESTS=OFF -DTOSK_UNITY_WHOLE=ON
cmake --build "$root/build" -j "$jobs" --target tosk
"$root/scripts/smoke.sh" "$root/build/tosk-client/tosk"

phase "fuzz build"
cmake -S "$root" -B "$root/build-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -DNDEBUG" \
  -DCMAKE_CXX_COMPILER=clang++-16 -DTOSK_BUILD_FUZZ=ON -DTOSK_BUILD_TESTS=OFF -DTOSK_UNITY_WHOLE=ON
cmake --build "$root/build-fuzz" -j "$jobs" --target fuzz-all

phase "fuzz smoke"
"$root/scripts/fuzz.sh" "$root/build-fuzz" "${TOSK_FUZZ_SECONDS:-5}"

phase_end
read_cpu
total_cpu="$(awk -v a="$cpu_now" 'BEGIN { printf "%.1f", a / 60 }')"
echo "== time by phase =="
printf '%s' "$report"
printf '  %-28s %5d s wall %7s CPU-min\n' "total" "$SECONDS" "$total_cpu"
