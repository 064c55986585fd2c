#!/usr/bin/env bash
# Measures dead-link detection end to end (needs root for network namespaces):
# the mock server runs in a namespace of its own behind a veth pair; once the
# stream is open the namespace's end of the link goes down, so every packet is
# dropped without a FIN or RST, exactly like a suspended peer or a dropped NAT
# entry. Prints the time until the stream reports the failure and the time
# until it is connected again after the link returns.
#   bench/dead_link.sh [BUILD_DIR]   (default build/, holding dead_link_bench)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
ns=kp-dead-link-$$
host_if=kpd$$a
ns_if=kpd$$b

cleanup() {
  [[ -n ${server:-} ]] && kill "$server" 2>/dev/null || true
  ip link del "$host_if" 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
}
trap cleanup EXIT

ip netns add "$ns"
ip link add "$host_if" type veth peer name "$ns_if"
ip link set "$ns_if" netns "$ns"
ip addr add 10.213.0.1/24 dev "$host_if"
ip link set "$host_if" up
ip netns exec "$ns" ip addr add 10.213.0.2/24 dev "$ns_if"
ip netns exec "$ns" ip link set "$ns_if" up
ip netns exec "$ns" ip link set lo up

out=$(mktemp)
ip netns exec "$ns" /usr/bin/python3 "$root/tools/mock_server.py" --host 10.213.0.2 --port 0 >"$out" &
server=$!
for _ in $(seq 100); do grep -q "listening on" "$out" && break; sleep 0.1; done
url=$(sed -n 's/^listening on //p' "$out")
rm -f "$out"
echo "server $url in namespace $ns"

NO_PROXY='*' no_proxy='*' "$build/dead_link_bench" "$url" \
  "ip netns exec $ns ip link set $ns_if down" \
  "ip netns exec $ns ip link set $ns_if up"
