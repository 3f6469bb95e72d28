#!/usr/bin/env bash
# Tunnel throughput and latency: two network namespaces over a veth pair;
# single-flow and four-flow TCP throughput (iperf3) and idle ping RTT both
# ways, first over the bare veth and then through two userspace sessions
# (wgrun), in one run.  Prints both figures, their ratio and its goal, and
# the tunnel's Gbit/s per core the two sessions kept busy (their CPU time
# over the run's length).  Then a hub (hub-mode wgrun) and two spokes on
# one bridge: spoke-to-spoke throughput over the direct path and relayed
# through the hub, side by side (--no-relay skips that part).
#
#   bench/tunnel-throughput/run.sh [BUILD_DIR] [--obfuscated] [--seconds N] [--no-relay] [--workers N]
#
# --workers N is handed to every wgrun (0: no worker threads).
#
# Needs root, iperf3 and ping (iputils-ping); builds nothing itself: run
#   ninja -C BUILD_DIR wgrun   first (BUILD_DIR defaults to build/release).
set -euo pipefail

build=build/release
obfs=0
secs=5
relay=1
workers=()
while [[ $# -gt 0 ]]; do
  case $1 in
    --obfuscated) obfs=1 ;;
    --seconds) secs=$2; shift ;;
    --no-relay) relay=0 ;;
    --workers) workers=(--workers "$2"); shift ;;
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
nsbr=btpR$id nsh=btpH$id ns1=btp1$id ns2=btp2$id
tmp=$(mktemp -d)
pids=()
stop_runners() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pids=()
}
cleanup() {
  stop_runners
  for n in "$nsa" "$nsb" "$nsbr" "$nsh" "$ns1" "$ns2"; do ip netns del "$n" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

# run NS SPEC: a wgrun in the namespace, remembered for stop_runners.
run() {
  ip netns exec "$1" "$wgrun" --log-level warn "${workers[@]}" "$tmp/$2.json" >"$tmp/$2.log" 2>&1 &
  pids+=($!)
}

# wait_ping NS DST: until the tunnel carries a ping.
wait_ping() {
  for _ in $(seq 100); do
    ip netns exec "$1" ping -n -c 1 -W 0.2 "$2" >/dev/null 2>&1 && return 0
  done
  return 0
}

# cpu_ticks: the CPU time (clock ticks) of the running wgruns so far.
cpu_ticks() {
  local t=0 p
  for p in "${pids[@]}"; do
    [[ -r /proc/$p/stat ]] || continue
    t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat")))
  done
  echo "$t"
}

# throughput DST SERVER_NS CLIENT_NS [FLOWS]: TCP in Mbit/s over FLOWS
# parallel flows (default 1).  Leaves the cores the wgruns kept busy
# meanwhile in $tmp/cores.
throughput() {
  local dst=$1 srvns=$2 clins=$3 flows=${4:-1}
  ip netns exec "$srvns" iperf3 -s -1 -B "$dst" -p 5201 >/dev/null 2>&1 &
  local srv=$!
  sleep 0.3
  local t0 c0 c1 t1
  t0=$(date +%s.%N) c0=$(cpu_ticks)
  ip netns exec "$clins" iperf3 -c "$dst" -p 5201 -t "$secs" -P "$flows" -J >"$tmp/iperf.json" 2>/dev/null || true
  c1=$(cpu_ticks) t1=$(date +%s.%N)
  wait "$srv" 2>/dev/null || true
  python3 -c 'import sys; print("%.2f" % ((int(sys.argv[2]) - int(sys.argv[1])) / float(sys.argv[5]) / (float(sys.argv[4]) - float(sys.argv[3]))))' \
    "$c0" "$c1" "$t0" "$t1" "$(getconf CLK_TCK)" >"$tmp/cores"
  python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print("%.0f" % (d["end"]["sum_received"]["bits_per_second"]/1e6))' "$tmp/iperf.json"
}

# rtt NS DST: median idle RTT in ms of 21 pings.
rtt() {
  ip netns exec "$1" ping -n -c 21 -i 0.1 "$2" |
    sed -n 's/.*time=\([0-9.]*\) ms.*/\1/p' | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'
}

keypair() { "$wgrun" --keypair; }

obfs_json='{}'
if [[ $obfs == 1 ]]; then
  obfs_json='{"Jc":4,"Jmin":8,"Jmax":80,"S1":15,"S2":20,"S3":25,"S4":13,"H1":1000001,"H2":1000002,"H3":1000003,"H4":1000004,"Hpk":"WlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlo="}'
fi

# ---- Two namespaces: bare veth, then through two sessions.
ip netns add "$nsa"
ip netns add "$nsb"
ip -n "$nsa" link set lo up
ip -n "$nsb" link set lo up
ip link add "bva$id" netns "$nsa" type veth peer name "bvb$id" netns "$nsb"
ip -n "$nsa" addr add 192.168.99.1/24 dev "bva$id"
ip -n "$nsb" addr add 192.168.99.2/24 dev "bvb$id"
ip -n "$nsa" link set "bva$id" up
ip -n "$nsb" link set "bvb$id" up

bare_tp=$(throughput 192.168.99.1 "$nsa" "$nsb")
bare_tp4=$(throughput 192.168.99.1 "$nsa" "$nsb" 4)
bare_ab=$(rtt "$nsa" 192.168.99.2)
bare_ba=$(rtt "$nsb" 192.168.99.1)

read -r privA pubA < <(keypair)
read -r privB pubB < <(keypair)
printf '%s\n' "{\"name\":\"bt0\",\"listen_port\":41001,\"private_key\":\"$privA\",\"address\":\"10.99.0.1/24\"," \
  "\"obfuscation\":$obfs_json,\"peers\":[{\"public_key\":\"$pubB\",\"allowed_ips\":[\"10.99.0.2/32\"],\"direct\":true}]}" \
  >"$tmp/a.json"
printf '%s\n' "{\"name\":\"bt0\",\"listen_port\":41002,\"private_key\":\"$privB\",\"address\":\"10.99.0.2/24\"," \
  "\"obfuscation\":$obfs_json,\"peers\":[{\"public_key\":\"$pubA\",\"allowed_ips\":[\"10.99.0.0/24\"]," \
  "\"endpoint\":\"192.168.99.1:41001\",\"direct\":false}]}" >"$tmp/b.json"
run "$nsa" a
run "$nsb" b
wait_ping "$nsb" 10.99.0.1
# A ping to a session's own tunnel address is answered by that session
# itself, so the tunnel RTT covers both sessions and one TUN device.
tun_tp=$(throughput 10.99.0.1 "$nsa" "$nsb")
tun_cores=$(cat "$tmp/cores")
tun_tp4=$(throughput 10.99.0.1 "$nsa" "$nsb" 4)
tun_cores4=$(cat "$tmp/cores")
tun_ab=$(rtt "$nsa" 10.99.0.2)
tun_ba=$(rtt "$nsb" 10.99.0.1)
stop_runners

# ---- A hub and two spokes on a bridge: direct, then relayed.
relay_direct=0
relay_hub=0
if [[ $relay == 1 ]]; then
  for n in "$nsbr" "$nsh" "$ns1" "$ns2"; do ip netns add "$n"; ip -n "$n" link set lo up; done
  ip -n "$nsbr" link add br0 type bridge
  ip -n "$nsbr" link set br0 up
  i=1
  for n in "$nsh" "$ns1" "$ns2"; do
    ip link add "bri$i$id" netns "$n" type veth peer name "bro$i$id" netns "$nsbr"
    ip -n "$n" addr add "192.168.98.$i/24" dev "bri$i$id"
    ip -n "$n" link set "bri$i$id" up
    ip -n "$nsbr" link set "bro$i$id" master br0 up
    i=$((i + 1))
  done
  ip netns exec "$nsh" sysctl -q -w net.ipv4.ip_forward=1
  read -r privH pubH < <(keypair)
  read -r priv1 pub1 < <(keypair)
  read -r priv2 pub2 < <(keypair)
  printf '%s\n' "{\"name\":\"bt0\",\"listen_port\":42000,\"private_key\":\"$privH\",\"address\":\"10.98.0.1/24\"," \
    "\"server\":true,\"obfuscation\":$obfs_json,\"peers\":[" \
    "{\"public_key\":\"$pub1\",\"allowed_ips\":[\"10.98.0.2/32\"]}," \
    "{\"public_key\":\"$pub2\",\"allowed_ips\":[\"10.98.0.3/32\"]}]}" >"$tmp/h.json"
  # spoke N WITH_DIRECT: spoke N (1 or 2) with or without its direct peer.
  spoke() {
    local n=$1 with=$2 priv opub onum direct=""
    if [[ $n == 1 ]]; then priv=$priv1 opub=$pub2 onum=2; else priv=$priv2 opub=$pub1 onum=1; fi
    if [[ $with == 1 ]]; then
      direct=",{\"public_key\":\"$opub\",\"allowed_ips\":[\"10.98.0.$((onum + 1))/32\"],"
      direct+="\"endpoint\":\"192.168.98.$((onum + 1)):$((42000 + onum))\",\"direct\":true}"
    fi
    printf '%s\n' "{\"name\":\"bt0\",\"listen_port\":$((42000 + n)),\"private_key\":\"$priv\"," \
      "\"address\":\"10.98.0.$((n + 1))/24\",\"obfuscation\":$obfs_json,\"peers\":[" \
      "{\"public_key\":\"$pubH\",\"allowed_ips\":[\"10.98.0.0/24\"],\"endpoint\":\"192.168.98.1:42000\",\"direct\":false}" \
      "$direct]}" >"$tmp/s$n.json"
  }
  spoke 1 1
  spoke 2 1
  run "$nsh" h
  run "$ns1" s1
  run "$ns2" s2
  wait_ping "$ns1" 10.98.0.3
  relay_direct=$(throughput 10.98.0.3 "$ns2" "$ns1")
  stop_runners
  spoke 1 0
  spoke 2 0
  run "$nsh" h
  run "$ns1" s1
  run "$ns2" s2
  wait_ping "$ns1" 10.98.0.3
  relay_hub=$(throughput 10.98.0.3 "$ns2" "$ns1")
  stop_runners
fi

python3 - "$bare_tp" "$tun_tp" "$bare_ab" "$tun_ab" "$bare_ba" "$tun_ba" "$obfs" "$relay_direct" "$relay_hub" \
  "$bare_tp4" "$tun_tp4" "$tun_cores" "$tun_cores4" "$(uptime | sed 's/.*load average: //')" <<'PYEOF'
import sys
bt, tt, bab, tab, bba, tba, ob, rd, rh, bt4, tt4, cores, cores4, load = sys.argv[1:]
bt, tt, bt4, tt4, cores, cores4 = map(float, (bt, tt, bt4, tt4, cores, cores4))
def ok(good):
    return "met" if good else "MISSED"
print("tunnel-throughput (%s), load average %s" % ("obfuscated" if ob == "1" else "plain", load))
r1 = tt / bt if bt else 0
print("  single-flow TCP  bare veth %8.0f Mbit/s   tunnel %8.0f Mbit/s   ratio %.2f  (goal >= 0.45: %s)"
      % (bt, tt, r1, ok(r1 >= 0.45)))
goal4 = 0.50 if ob == "1" else 0.60
r4 = tt4 / bt4 if bt4 else 0
print("  four-flow TCP    bare veth %8.0f Mbit/s   tunnel %8.0f Mbit/s   ratio %.2f  (goal >= %.2f: %s)"
      % (bt4, tt4, r4, goal4, ok(r4 >= goal4)))
for name, tp, c in (("single flow", tt, cores), ("four flows ", tt4, cores4)):
    pc = tp / 1000 / c if c > 0 else 0
    print("  per core, %s  %.2f cores busy in both sessions   %.2f Gbit/s per core  (goal >= 1.50: %s)"
          % (name, c, pc, ok(pc >= 1.5)))
for name, b, t in (("A->B", bab, tab), ("B->A", bba, tba)):
    b, t = float(b), float(t)
    print("  idle ping %s    bare %.3f ms   tunnel %.3f ms   added %.3f ms  (goal <= 0.200 ms: %s)"
          % (name, b, t, t - b, ok(t - b <= 0.2)))
if float(rd) > 0 or float(rh) > 0:
    rr = float(rh) / float(rd) if float(rd) else 0
    print("  spoke to spoke   direct %8.0f Mbit/s   through the hub %8.0f Mbit/s   ratio %.2f  (goal >= 0.80: %s)"
          % (float(rd), float(rh), rr, ok(rr >= 0.8)))
PYEOF
