#!/usr/bin/env bash
# A small internet in network namespaces for tunnel tests.
#
#   nat_rig.sh up <prefix> cone|symmetric|open
#   nat_rig.sh down <prefix>
#
# <p>inet: a bridge with 203.0.113.1/24 (stand-in relay), .2 and .3 (STUN,
# coturn in STUN-only mode). Routers <p>ra and <p>rb: WAN 203.0.113.10 and
# .20 on the bridge, LAN 192.0.2.1/24 and 198.51.100.1/24, masquerading out
# of "wan" (symmetric: fully-random ports) and dropping what arrives unasked
# for the router itself: a punch that reached the router first would
# otherwise leave a connection entry that makes the masquerade pick another
# port for the host's own punches. "open": the routers only route (no NAT,
# no filter) and every namespace knows the way to both LANs. Hosts <p>ha 192.0.2.2 and <p>hb
# 198.51.100.2 route through their router. Nothing links to the root
# namespace, so no datagram leaves the rig. `up` tears down what it built
# when a step fails; `down` removes whatever is left and never fails.
set -Eeuo pipefail

usage() {
  echo "usage: $0 up <prefix> cone|symmetric|open | down <prefix>" >&2
  exit 2
}

cmd=${1:-}
p=${2:-}
[[ $p =~ ^[a-z0-9]{1,8}$ ]] || usage
state=${TMPDIR:-/tmp}/tosk-nat-rig-$p
namespaces=("${p}inet" "${p}ra" "${p}rb" "${p}ha" "${p}hb")

down() {
  set +e
  if [[ -f $state/turnserver.pid ]]; then
    pid=$(cat "$state/turnserver.pid")
    if [[ $pid =~ ^[0-9]+$ ]] && kill -0 "$pid" 2>/dev/null; then
      kill "$pid"
      for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -9 "$pid" 2>/dev/null
    fi
  fi
  for ns in "${namespaces[@]}"; do ip netns del "$ns" 2>/dev/null; done
  # Veths still in the root namespace when `up` failed half-way.
  if [[ -f $state/veths ]]; then
    while read -r v; do ip link del "$v" 2>/dev/null; done <"$state/veths"
  fi
  rm -rf "$state"
  return 0
}

in_ns() {
  local ns=$1
  shift
  ip netns exec "$ns" "$@"
}

# A veth pair made in the root namespace under names unique to this run (the
# root namespace is shared with other runs), each end moved into its
# namespace and renamed there.
link() {
  local tag=$1 ns_a=$2 name_a=$3 ns_b=$4 name_b=$5
  local va="tk${run}${tag}a" vb="tk${run}${tag}b"
  echo "$va" >>"$state/veths"
  ip link add "$va" type veth peer name "$vb"
  ip link set "$va" netns "$ns_a"
  ip link set "$vb" netns "$ns_b"
  in_ns "$ns_a" ip link set "$va" name "$name_a"
  in_ns "$ns_b" ip link set "$vb" name "$name_b"
  in_ns "$ns_a" ip link set "$name_a" up
  in_ns "$ns_b" ip link set "$name_b" up
}

router() {
  local r=$1 host=$2 tag=$3 wan_ip=$4 lan_net=$5 mode=$6
  link "${tag}w" "$r" wan "${p}inet" "br${tag}"
  in_ns "${p}inet" ip link set "br${tag}" master br0
  link "${tag}l" "$r" lan "$host" eth0
  in_ns "$r" ip addr add "$wan_ip/24" dev wan
  in_ns "$r" ip addr add "${lan_net}.1/24" dev lan
  in_ns "$r" sysctl -qw net.ipv4.ip_forward=1
  in_ns "$host" ip addr add "${lan_net}.2/24" dev eth0
  in_ns "$host" ip route add default via "${lan_net}.1"
  [[ $mode == open ]] && return 0
  local masq="masquerade"
  [[ $mode == symmetric ]] && masq="masquerade fully-random"
  in_ns "$r" nft -f - <<NFT
table ip nat {
  chain post {
    type nat hook postrouting priority srcnat;
    oifname "wan" $masq;
  }
}
table ip filter {
  chain input {
    type filter hook input priority filter;
    iifname "wan" ct state new drop;
  }
}
NFT
}

# True when the STUN server at $1 answers a binding request.
stun_answers() {
  in_ns "${p}inet" timeout 1 bash -c '
    exec 3<>/dev/udp/'"$1"'/3478
    printf "\x00\x01\x00\x00\x21\x12\xa4\x42rigreadyprob" >&3
    [[ $(timeout 0.5 head -c 20 <&3 | wc -c) -eq 20 ]]' 2>/dev/null
}

up() {
  local mode=$1
  [[ $mode == cone || $mode == symmetric || $mode == open ]] || usage
  for tool in ip nft turnserver; do
    command -v "$tool" >/dev/null || { echo "nat_rig: $tool is not installed" >&2; exit 1; }
  done
  down
  mkdir -p "$state"
  trap 'echo "nat_rig: up failed; tearing down" >&2; down' ERR
  run=$(printf '%04x' $(( (RANDOM << 1 ^ $$) & 0xffff )))
  for ns in "${namespaces[@]}"; do
    ip netns add "$ns"
    in_ns "$ns" ip link set lo up
  done
  in_ns "${p}inet" ip link add br0 type bridge
  in_ns "${p}inet" ip link set br0 up
  for ip in 203.0.113.1 203.0.113.2 203.0.113.3; do in_ns "${p}inet" ip addr add "$ip/24" dev br0; done
  router "${p}ra" "${p}ha" a 203.0.113.10 192.0.2 "$mode"
  router "${p}rb" "${p}hb" b 203.0.113.20 198.51.100 "$mode"
  if [[ $mode == open ]]; then
    in_ns "${p}inet" ip route add 192.0.2.0/24 via 203.0.113.10
    in_ns "${p}inet" ip route add 198.51.100.0/24 via 203.0.113.20
    in_ns "${p}ra" ip route add 198.51.100.0/24 via 203.0.113.20
    in_ns "${p}rb" ip route add 192.0.2.0/24 via 203.0.113.10
  fi

  : >"$state/turnserver.conf"
  # Straight through `ip netns exec` (which execs), so $! is the server itself.
  ip netns exec "${p}inet" turnserver -c "$state/turnserver.conf" --stun-only --no-cli --no-tls --no-dtls \
    -L 203.0.113.2 -L 203.0.113.3 -p 3478 --log-file stdout --simple-log >"$state/turnserver.log" 2>&1 &
  echo $! >"$state/turnserver.pid"
  for _ in $(seq 50); do
    if stun_answers 203.0.113.2 && stun_answers 203.0.113.3; then
      trap - ERR
      return 0
    fi
    sleep 0.1
  done
  echo "nat_rig: STUN server did not answer within 5 s" >&2
  cat "$state/turnserver.log" >&2 || true
  down
  exit 1
}

case $cmd in
  up) up "${3:-}" ;;
  down) down ;;
  *) usage ;;
esac
