#!/usr/bin/env bash
# Sets up the machine and runs every test: the normal build, the
# AddressSanitizer + UndefinedBehaviorSanitizer build, and a short smoke run of
# every fuzz target. Ends non-zero on any failure.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="$(nproc)"
"$root/scripts/setup.sh"

run_suite() {
  local dir="$1"; shift
  cmake -S "$root" -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300
}

echo "== normal build =="
run_suite "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOSK_BUILD_BENCH=ON

echo "== sanitizer build =="
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DTOSK_SANITIZE=ON

echo "== fuzz smoke =="
cmake -S "$root" -B "$root/build-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-16 -DTOSK_BUILD_FUZZ=ON -DTOSK_BUILD_TESTS=OFF
cmake --build "$root/build-fuzz" -j "$jobs" --target fuzz-all
"$root/scripts/fuzz.sh" "$root/build-fuzz" "${TOSK_FUZZ_SECONDS:-5}"
