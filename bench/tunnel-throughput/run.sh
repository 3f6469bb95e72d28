#!/usr/bin/env bash
# Tunnel throughput and latency: two network namespaces over a veth pair;
# single-flow TCP throughput (iperf3) and idle ping RTT both ways, first over
# the bare veth and then through two userspace sessions (wgrun), in one run.
# Prints both figures and their ratio.
#
#   bench/tunnel-throughput/run.sh [BUILD_DIR] [--obfuscated] [--seconds N]
#
# Needs root, iperf3 and ping (iputils-ping); builds nothing itself: run
#   ninja -C BUILD_DIR wgrun   first (BUILD_DIR defaults to build/release).
set -euo pipefail

build=build/release
obfs=0
secs=5
while [[ $# -gt 0 ]]; do
  case $1 in
    --obfuscated) obfs=1 ;;
    --seconds) secs=$2; shift ;;
    *) build=$1 ;;
  esac
  shift
done
cd "$(dirname "$0")/../.."
wgrun=$build/tests/support/wgrun/wgrun
[[ $(id -u) == 0 ]] || { echo "needs root" >&2; exit 1; }
[[ -x $wgrun ]] || { echo "no $wgrun: ninja -C $build wgrun" >&2; exit 1; }
command -v iperf3 >/dev/null || { echo "needs iperf3" >&2; exit 1; }
command -v ping >/dev/null || { echo "needs ping (iputils-ping)" >&2; exit 1; }

id=$$
nsa=btpA$id nsb=btpB$id
tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del "$nsa" 2>/dev/null || true
  ip netns del "$nsb" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

ip netns add "$nsa"
ip netns add "$nsb"
ip -n "$nsa" link set lo up
ip -n "$nsb" link set lo up
ip link add "bva$id" netns "$nsa" type veth peer name "bvb$id" netns "$nsb"
ip -n "$nsa" addr add 192.168.99.1/24 dev "bva$id"
ip -n "$nsb" addr add 192.168.99.2/24 dev "bvb$id"
ip -n "$nsa" link set "bva$id" up
ip -n "$nsb" link set "bvb$id" up

# iperf3 client in nsb against a one-shot server in nsa; gives Mbit/s.
throughput() {
  local dst=$1
  ip netns exec "$nsa" iperf3 -s -1 -B "$dst" -p 5201 >/dev/null 2>&1 &
  local srv=$!
  sleep 0.3
  ip netns exec "$nsb" iperf3 -c "$dst" -p 5201 -t "$secs" -J >"$tmp/iperf.json" 2>/dev/null || true
  wait "$srv" 2>/dev/null || true
  python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print("%.0f" % (d["end"]["sum_received"]["bits_per_second"]/1e6))' "$tmp/iperf.json"
}

# Median idle RTT in ms of 21 pings from namespace $1 to $2.
rtt() {
  ip netns exec "$1" ping -n -c 21 -i 0.1 "$2" |
    sed -n 's/.*time=\([0-9.]*\) ms.*/\1/p' | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'
}

bare_tp=$(throughput 192.168.99.1)
bare_ab=$(rtt "$nsa" 192.168.99.2)
bare_ba=$(rtt "$nsb" 192.168.99.1)

read -r privA pubA < <("$wgrun" --keypair)
read -r privB pubB < <("$wgrun" --keypair)
obfs_json='{}'
if [[ $obfs == 1 ]]; then
  obfs_json='{"Jc":4,"Jmin":8,"Jmax":80,"S1":15,"S2":20,"S3":25,"S4":13,"H1":1000001,"H2":1000002,"H3":1000003,"H4":1000004,"Hpk":"WlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlo="}'
fi
cat >"$tmp/a.json" <<EOF
{"name":"bt0","listen_port":41001,"private_key":"$privA","address":"","obfuscation":$obfs_json,
 "peers":[{"public_key":"$pubB","allowed_ips":["10.99.0.2/32"],"direct":true}]}
EOF
cat >"$tmp/b.json" <<EOF
{"name":"bt0","listen_port":41002,"private_key":"$privB","address":"","obfuscation":$obfs_json,
 "peers":[{"public_key":"$pubA","allowed_ips":["10.99.0.0/24"],"endpoint":"192.168.99.1:41001","direct":false}]}
EOF
sed -i 's/"address":""/"address":"10.99.0.1\/24"/' "$tmp/a.json"
sed -i 's/"address":""/"address":"10.99.0.2\/24"/' "$tmp/b.json"
ip netns exec "$nsa" "$wgrun" --log-level warn "$tmp/a.json" >"$tmp/a.log" 2>&1 &
pids+=($!)
ip netns exec "$nsb" "$wgrun" --log-level warn "$tmp/b.json" >"$tmp/b.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  ip netns exec "$nsb" ping -n -c 1 -W 0.2 10.99.0.1 >/dev/null 2>&1 && break
done
# A ping to a session's own tunnel address is answered by that session
# itself, so the tunnel RTT covers both sessions and one TUN device.
tun_tp=$(throughput 10.99.0.1)
tun_ab=$(rtt "$nsa" 10.99.0.2)
tun_ba=$(rtt "$nsb" 10.99.0.1)

python3 - "$bare_tp" "$tun_tp" "$bare_ab" "$tun_ab" "$bare_ba" "$tun_ba" "$obfs" <<'EOF'
import sys
bt, tt, bab, tab, bba, tba, ob = sys.argv[1:]
bt, tt = float(bt), float(tt)
print("tunnel-throughput (%s)" % ("obfuscated" if ob == "1" else "plain"))
print("  single-flow TCP  bare veth %8.0f Mbit/s   tunnel %8.0f Mbit/s   ratio %5.1f%%  (target >= 10%%)"
      % (bt, tt, 100 * tt / bt if bt else 0))
for name, b, t in (("A->B", bab, tab), ("B->A", bba, tba)):
    b, t = float(b), float(t)
    print("  idle ping %s    bare %.3f ms   tunnel %.3f ms   added %.3f ms  (target <= 0.300 ms)" % (name, b, t, t - b))
EOF
