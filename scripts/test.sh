#!/usr/bin/env bash
# Sets up the machine and runs every test: the normal build, the
# AddressSanitizer + UndefinedBehaviorSanitizer build, and a short smoke run of
# every fuzz target. Ends non-zero on any failure.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="$(nproc)"
"$root/scripts/setup.sh"

# Without debug information: it doubles the compile time of the heavier files
# and the disk the build takes. Sanitizer reports still name every function.
# ccache reuses work across clones of the tree and across the builds below.
export CCACHE_BASEDIR="$root"
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime

run_suite() {
  local dir="$1"; shift
  cmake -S "$root" -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300
}

phase() { echo "== $1 (at ${SECONDS}s) =="; }

phase "normal build"
run_suite "$root/build-test" -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG"

phase "sanitizer build"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O1 -DTOSK_SANITIZE=ON

phase "fuzz smoke"
cmake -S "$root" -B "$root/build-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -DNDEBUG" \
  -DCMAKE_CXX_COMPILER=clang++-16 -DTOSK_BUILD_FUZZ=ON -DTOSK_BUILD_TESTS=OFF
cmake --build "$root/build-fuzz" -j "$jobs" --target fuzz-all
"$root/scripts/fuzz.sh" "$root/build-fuzz" "${TOSK_FUZZ_SECONDS:-5}"
phase "done"
