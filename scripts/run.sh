#!/usr/bin/env bash
# Sets up the machine, builds tosk and runs it with the given arguments.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh" >&2
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" -DTOSK_BUILD_TESTS=OFF -DTOSK_UNITY_WHOLE=ON >&2
cmake --build "$root/build" --target tosk >&2
exec "$root/build/tosk-client/tosk" "$@"
