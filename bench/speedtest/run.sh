#!/usr/bin/env bash
# Speed-test goodput beside iperf3 UDP on the same path, with the same
# datagram size and target rate: over a veth pair between two namespaces,
# then through two userspace tunnel sessions (wgrun) on that veth.  Prints
# our rate and iperf3's, the sender's CPU use, and with nft dropping 1% of
# the test datagrams the loss each side reports.
#
#   bench/speedtest/run.sh [BUILD_DIR] [--seconds N] [--size BYTES] [--rate BPS]
#
# Needs root, iperf3 and nft; builds nothing itself: run
#   ninja -C BUILD_DIR bench_speedtest   first (BUILD_DIR defaults to build/release).
set -euo pipefail

build=build/release
secs=5
size=1300
rate=1000000000
loss_rate=200000000
while [[ $# -gt 0 ]]; do
  case $1 in
    --seconds) secs=$2; shift ;;
    --size) size=$2; shift ;;
    --rate) rate=$2; shift ;;
    *) build=$1 ;;
  esac
  shift
done
cd "$(dirname "$0")/../.."
probe=$build/bench/speedtest/bench_speedtest_probe
wgrun=$build/tests/support/wgrun/wgrun
[[ $(id -u) == 0 ]] || { echo "needs root" >&2; exit 1; }
[[ -x $probe && -x $wgrun ]] || { echo "no $probe or $wgrun: ninja -C $build bench_speedtest" >&2; exit 1; }
command -v iperf3 >/dev/null || { echo "needs iperf3" >&2; exit 1; }
command -v nft >/dev/null || { echo "needs nft" >&2; exit 1; }

id=$$
nsa=bstA$id nsb=bstB$id
tmp=$(mktemp -d)
pids=()
stop_all() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pids=()
}
cleanup() {
  stop_all
  ip netns del "$nsa" 2>/dev/null || true
  ip netns del "$nsb" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

ip netns add "$nsa"
ip netns add "$nsb"
ip -n "$nsa" link set lo up
ip -n "$nsb" link set lo up
ip -n "$nsb" link add "bsb$id" type veth peer name "bsa$id" netns "$nsa"
ip -n "$nsa" addr add 192.168.97.1/24 dev "bsa$id"
ip -n "$nsb" addr add 192.168.97.2/24 dev "bsb$id"
ip -n "$nsa" link set "bsa$id" up
ip -n "$nsb" link set "bsb$id" up

start_servers() {
  ip netns exec "$nsb" iperf3 -s -p 5201 >/dev/null 2>&1 &
  pids+=($!)
  sleep 0.5
}

# iperf DST RATE: "Mbit/s loss%" as iperf3's receiver counted them, with
# the receive buffer our responder asks for.
iperf() {
  ip netns exec "$nsa" iperf3 -c "$1" -p 5201 -u -b "$2" -l "$size" -w 8M -t "$secs" -J >"$tmp/iperf.json" 2>/dev/null || true
  python3 -c '
import json, sys
d = json.load(open(sys.argv[1]))["end"]["sum_received"]
print("%.1f %.2f" % (d["bits_per_second"] / 1e6, d["lost_percent"]))' "$tmp/iperf.json"
}

# ours DST RATE: "Mbit/s loss% cores" of a tx test, the responder's count.
ours() {
  # A fresh responder per run: it keeps a 30-second cooldown per source.
  ip netns exec "$nsb" "$probe" serve >>"$tmp/probe.log" 2>&1 &
  local srv=$!
  sleep 0.3
  ip netns exec "$nsa" "$probe" run "$1" tx "$size" "$2" "$secs" >"$tmp/ours.json"
  kill "$srv"
  wait "$srv" 2>/dev/null || true
  python3 -c '
import json, sys
d = json.load(open(sys.argv[1]))
print("%.1f %.2f %.2f" % (d["tx"]["mbps"], d["tx"]["loss_pct"], d["cpu_s"] / d["tx"]["duration_s"]))' "$tmp/ours.json"
}

measure() {  # LABEL DST
  read -r ip_mbps _ < <(iperf "$2" "$rate")
  read -r our_mbps _ cores < <(ours "$2" "$rate")
  nft_drop
  read -r _ ip_loss < <(iperf "$2" "$loss_rate")
  read -r _ our_loss _ < <(ours "$2" "$loss_rate")
  nft_clear
  printf '%s %s %s %s %s %s\n' "$1" "$ip_mbps" "$our_mbps" "$cores" "$ip_loss" "$our_loss" >>"$tmp/results"
}

# 1% of the test datagrams dropped on the responder's way in.
nft_drop() {
  ip netns exec "$nsb" nft "add table inet bst; add chain inet bst in { type filter hook input priority 0; }; \
    add rule inet bst in udp dport { 5201, 51999 } numgen random mod 100 < 1 drop"
}
nft_clear() { ip netns exec "$nsb" nft delete table inet bst; }

: >"$tmp/results"
start_servers
measure veth 192.168.97.2
stop_all

read -r privA pubA < <("$wgrun" --keypair)
read -r privB pubB < <("$wgrun" --keypair)
printf '%s\n' "{\"name\":\"bst0\",\"listen_port\":41101,\"private_key\":\"$privA\",\"address\":\"10.97.0.1/24\"," \
  "\"peers\":[{\"public_key\":\"$pubB\",\"allowed_ips\":[\"10.97.0.2/32\"],\"endpoint\":\"192.168.97.2:41102\",\"direct\":true}]}" \
  >"$tmp/a.json"
printf '%s\n' "{\"name\":\"bst0\",\"listen_port\":41102,\"private_key\":\"$privB\",\"address\":\"10.97.0.2/24\"," \
  "\"peers\":[{\"public_key\":\"$pubA\",\"allowed_ips\":[\"10.97.0.1/32\"],\"endpoint\":\"192.168.97.1:41101\",\"direct\":true}]}" \
  >"$tmp/b.json"
ip netns exec "$nsa" "$wgrun" --log-level warn "$tmp/a.json" >"$tmp/a.log" 2>&1 &
pids+=($!)
ip netns exec "$nsb" "$wgrun" --log-level warn "$tmp/b.json" >"$tmp/b.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  ip netns exec "$nsa" ping -n -c 1 -W 0.2 10.97.0.2 >/dev/null 2>&1 && break
done
start_servers
measure tunnel 10.97.0.2
stop_all

python3 - "$tmp/results" "$size" "$rate" "$loss_rate" <<'PYEOF'
import sys
path, size, rate, loss_rate = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
print("speedtest (tx, %d-byte datagrams)" % size)
for line in open(path):
    label, ipm, ourm, cores, ipl, ourl = line.split()
    ipm, ourm, cores, ipl, ourl = map(float, (ipm, ourm, cores, ipl, ourl))
    diff = 100 * (ourm - ipm) / ipm if ipm else 0
    print("  %-6s at %4.0f Mbit/s  iperf3 %7.1f Mbit/s  ours %7.1f Mbit/s  (%+5.1f%%, target within 3%%)"
          % (label, rate / 1e6, ipm, ourm, diff))
    print("  %-6s sender CPU %.2f cores (target <= 1)" % (label, cores))
    print("  %-6s nft 1%% at %4.0f Mbit/s  iperf3 loss %.2f%%  ours %.2f%%  (%+.2f pp, target within 0.5)"
          % (label, loss_rate / 1e6, ipl, ourl, ourl - ipl))
PYEOF
