# What both leak checks share, sourced by them (they define fail and skip, $root, and for the
# world inside $build, $work and the pids array first).
#
# Outside: the work directory and the run of the check itself in namespaces of its own.
#
# Inside, the world they build in the network namespace they made:
#   lo, and leak0        default routes for IPv4 and IPv6, so that a connection around the
#                        proxy leaves a packet there instead of failing with no route
#   proxy-etc/           the proxy's resolver: nameserver 127.0.9.9, judge.lab in its hosts
#   client-etc/          the programs' resolver: nameserver 127.0.8.8, no judge.lab
#   judge                veilstrand-judge on JUDGE:8080, its access log judge-access.log
#   proxy                microsocks on 127.0.1.1:1080, leaving from 127.0.1.2, in a mount
#                        namespace of its own that sees proxy-etc

# make_work_dir NAME: $work is $VEILSTRAND_LEAK_DIR, else a temporary directory ($temporary
# 1), readable by all: the programs run as the user nobody, whose home lies below it.
make_work_dir() {
  work="${VEILSTRAND_LEAK_DIR:-}"
  temporary=0
  if [[ -z "$work" ]]; then
    work="$(mktemp -d "/tmp/veilstrand-$1.XXXXXX")"
    temporary=1
  fi
  mkdir -p "$work"
  work="$(cd "$work" && pwd)"
  chmod 755 "$work"
}

# run_inside NAME SECONDS ARG...: runs "$0 --inside ARG..." in network, mount and PID
# namespaces of its own, ended after SECONDS, and exits with its status; a temporary $work
# goes when the check passed. The PID namespace: whatever is left when the inner run ends
# dies with it. A signal to this script goes on to timeout, which passes it to the inner run
# and waits for its cleanup.
run_inside() {
  local name="$1" seconds="$2"
  shift 2
  timeout --kill-after=5 "$seconds" \
    unshare --net --mount --pid --fork --mount-proc --kill-child \
    "$0" --inside "$@" &
  inner=$!
  trap 'kill "$inner" 2>/dev/null' TERM INT HUP
  local status=0
  while kill -0 "$inner" 2>/dev/null; do
    wait "$inner" || status=$?
  done
  if [[ $status -eq 0 && $temporary -eq 1 ]]; then
    rm -rf "$work"
  elif [[ $status -ne 77 ]]; then
    echo "$name: capture and logs are in $work"
  fi
  exit "$status"
}

set_sysctl() {
  [[ -w "/proc/sys/$1" ]] && echo "$2" > "/proc/sys/$1"
  return 0
}

# make_leak_network [ADDRESS...]: the addresses also go on leak0 (hosts that must lie outside
# loopback).
make_leak_network() {
  # The kernel itself stays silent on leak0: no link-local address, router solicitation,
  # duplicate address detection or neighbour discovery (arp off: no ARP, no solicited-node
  # multicast reports).
  set_sysctl net/ipv6/conf/default/addr_gen_mode 1
  set_sysctl net/ipv6/conf/default/accept_ra 0
  set_sysctl net/ipv6/conf/default/router_solicitations 0
  set_sysctl net/ipv6/conf/default/dad_transmits 0
  ip link set lo up
  if ! ip link add leak0 type dummy 2>/dev/null; then
    ip link add leak0 type veth peer name leak1 2>/dev/null ||
      skip "neither a dummy nor a veth interface can be made"
    ip link set leak1 arp off up
  fi
  ip link set leak0 arp off up
  ip addr add 192.0.2.1/24 dev leak0
  local address
  for address in "$@"; do
    ip addr add "$address/32" dev leak0
  done
  ip route add default via 192.0.2.2 dev leak0
  if [[ -d /proc/sys/net/ipv6 ]]; then
    ip -6 addr add 2001:db8::1/64 dev leak0 nodad
    ip -6 route add default via 2001:db8::2 dev leak0
  fi
}

# write_resolvers JUDGE: the proxy's and the programs' are told apart by their nameserver.
write_resolvers() {
  mkdir -p proxy-etc client-etc
  printf 'nameserver 127.0.9.9\noptions timeout:1 attempts:1\n' > proxy-etc/resolv.conf
  printf '127.0.0.1 localhost\n::1 localhost\n%s judge.lab\n' "$1" > proxy-etc/hosts
  printf 'nameserver 127.0.8.8\noptions timeout:1 attempts:1\n' > client-etc/resolv.conf
  printf '127.0.0.1 localhost\n::1 localhost\n' > client-etc/hosts
  local dir
  for dir in proxy-etc client-etc; do
    printf 'passwd: files\ngroup: files\nshadow: files\nhosts: files dns\n' > "$dir/nsswitch.conf"
    chmod 644 "$dir"/*
  done
}

bind_etc() {
  local file
  for file in resolv.conf hosts nsswitch.conf; do
    mount --bind "$1/$file" "/etc/$file"
  done
}

wait_for() {
  local host="$1" port="$2" pid="$3" log="$4"
  for _ in $(seq 100); do
    (exec 3<> "/dev/tcp/$host/$port") 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || { cat "$log" >&2; fail "the server for $host:$port ended"; }
    sleep 0.1
  done
  fail "nothing accepts connections on $host:$port"
}

# start_judge JUDGE
start_judge() {
  "$build/judge/veilstrand-judge" --listen "$1:8080" --geoip "$root/tools/lab/geoip-lab.txt" \
    --access-log "$work/judge-access.log" > judge.log 2>&1 &
  pids+=($!)
  wait_for "$1" 8080 $! judge.log
}

# start_proxy: its pid in $proxy_pid.
start_proxy() {
  local microsocks
  microsocks="$(command -v microsocks)"
  unshare --mount bash -c "$(declare -f bind_etc); bind_etc \"\$1\"; shift; exec \"\$@\"" \
    bash "$work/proxy-etc" "$microsocks" -i 127.0.1.1 -p 1080 -b 127.0.1.2 > proxy.log 2>&1 &
  proxy_pid=$!
  wait_for 127.0.1.1 1080 "$proxy_pid" proxy.log
}
