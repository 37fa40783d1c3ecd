#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the fuzzers and the benchmarks need.
# Packages already present are skipped, so a warm machine returns at once.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build ccache pkg-config git
  clang-16 libclang-rt-16-dev
  # Links the twenty fuzz targets in half the CPU time of the default linker.
  lld
  libboost1.81-dev libboost-url1.81-dev
  libssl-dev libsodium-dev libb2-dev nlohmann-json3-dev libcurl4-openssl-dev
  libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  b3sum util-linux procps
  # The agent-host plugin tests parse the written files and run the plugin modules.
  python3 python3-yaml
  # Shells whose completion scripts the tests load.
  zsh fish elvish
  # The NAT test rig: namespaces and veths, masquerading routers, a STUN server.
  iproute2 nftables coturn
  # The MCP server's end-to-end test drives it with the official MCP client.
  nodejs
  # The cockpit's pages are checked in a real browser, driven headless.
  chromium
)
# An image whose nodejs carries npm conflicts with Debian's npm package.
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update
  "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The Node.js test packages (testing/node), exactly as locked; skipped while
# the installed set matches the lock file.
node_dir="$(cd "$(dirname "$0")/.." && pwd)/testing/node"
stamp="$node_dir/node_modules/.tosk-lock-sha256"
lock_sum="$(sha256sum "$node_dir/package-lock.json" | cut -d' ' -f1)"
if [ "$(cat "$stamp" 2>/dev/null)" != "$lock_sum" ]; then
  (cd "$node_dir" && npm ci --ignore-scripts --no-audit --no-fund)
  echo "$lock_sum" > "$stamp"
fi
