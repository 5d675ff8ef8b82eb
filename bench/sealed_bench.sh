#!/usr/bin/env bash
# What a sealed launch costs beside a hooked one, on the same SOCKS5 proxy (microsocks):
#
# - throughput: curl downloads --megabytes (1000) from a server on an address outside loopback,
#   launched sealed and hooked, the better of three runs each;
# - connection set-up: one curl launched once makes --connections (50) requests of a few bytes
#   one after another, each on a new connection; the median time to the first byte of the
#   answer (connect, SOCKS handshake, request, answer) sealed and hooked;
# - the launch itself: `veilstrand-cli run -- /bin/true`, sealed and hooked in turn, --runs (20)
#   each, the median wall time.
#
#   bench/sealed_bench.sh [--megabytes M] [--connections N] [--runs R] [BUILD]
#
# It prints and asserts nothing. It needs root: it makes a network namespace of its own, where
# the server has an address outside loopback (a sealed program's loopback is its own) and
# nothing reaches another network. BUILD is a build tree with veilstrand-cli (build/release).
set -euo pipefail
PATH="$PATH:/usr/sbin:/sbin"
here="$(cd "$(dirname "$0")" && pwd)"

megabytes=1000
connections=50
runs=20
build="$here/../build/release"
while [[ $# -gt 0 ]]; do
  case "$1" in
    --megabytes) megabytes="$2"; shift 2 ;;
    --connections) connections="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --inside) break ;;
    *) build="$1"; shift ;;
  esac
done

if [[ "${1:-}" != --inside ]]; then
  [[ $(id -u) -eq 0 ]] || { echo "sealed_bench: it needs root for its network namespace" >&2; exit 1; }
  for tool in unshare ip microsocks curl python3; do
    command -v "$tool" >/dev/null || { echo "sealed_bench: $tool is not installed" >&2; exit 1; }
  done
  [[ -x "$build/cli/veilstrand-cli" ]] || { echo "sealed_bench: no $build/cli/veilstrand-cli" >&2; exit 1; }
  cli="$(cd "$build/cli" && pwd)/veilstrand-cli"
  exec unshare --net --mount --pid --fork --mount-proc --kill-child \
    "$0" --inside "$cli" "$megabytes" "$connections" "$runs"
fi

cli="$2" megabytes="$3" connections="$4" runs="$5"
work="$(mktemp -d /tmp/veilstrand-sealed-bench.XXXXXX)"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

server=198.51.100.80
ip link set lo up
ip link add bench0 type dummy 2>/dev/null || ip link add bench0 type veth peer name bench1
ip link set bench0 up
ip addr add "$server/32" dev bench0

# The server: /N answers N bytes from a file in memory by sendfile; a thread per connection.
head -c $((64 << 20)) /dev/zero > "$work/block"
cat > "$work/server.py" <<'EOF'
import os, socket, sys, threading
block = os.open(sys.argv[3], os.O_RDONLY)
size = os.fstat(block).st_size
def serve(client):
    with client:
        head = b""
        while b"\r\n\r\n" not in head:
            data = client.recv(4096)
            if not data:
                return
            head += data
        try:
            count = int(head.split(b" ")[1].lstrip(b"/"))
        except ValueError:
            count = 0
        client.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % count)
        while count > 0:
            sent = os.sendfile(client.fileno(), block, 0, min(count, size))
            if sent <= 0:
                return
            count -= sent
listener = socket.create_server((sys.argv[1], int(sys.argv[2])), backlog=256)
print("listening", flush=True)
while True:
    client, _ = listener.accept()
    threading.Thread(target=serve, args=(client,), daemon=True).start()
EOF
python3 "$work/server.py" "$server" 8000 "$work/block" > "$work/server.log" 2>&1 &
pids+=($!)
microsocks -i 127.0.0.1 -p 1080 > "$work/proxy.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do
  grep -q listening "$work/server.log" && (exec 3<> /dev/tcp/127.0.0.1/1080) 2>/dev/null && break
  sleep 0.1
done

home="$work/home"
mkdir -p "$home/.config/Veilstrand Anonymizer"
printf '[Settings]\nVersion=51\nCheckNewVersions=0\nLog=0\n' \
  > "$home/.config/Veilstrand Anonymizer/veilstrand.conf"
run() {
  local isolation="$1"
  shift
  env -i HOME="$home" PATH=/usr/bin:/bin LANG=C.UTF-8 XDG_CONFIG_HOME="$home/.config" \
    XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" \
    "$cli" run "--$isolation" --proxy 127.0.0.1:1080 --type socks5 -- "$@"
}
median() {
  sort -g | awk '{ v[NR] = $1 } END { if (NR) print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}

echo "# sealed_bench: $(nproc) cores, load $(cut -d ' ' -f 1-3 /proc/loadavg)"

# Throughput, MB/s, the better of three runs.
bytes=$((megabytes * 1000 * 1000))
declare -A best
for round in 1 2 3; do
  for isolation in sealed hook; do
    # A failed run counts as 0 MB/s, its error on standard error.
    speed=$(run "$isolation" curl -sS --max-time 120 -o /dev/null -w '%{speed_download}' \
      "http://$server:8000/$bytes") || speed=0
    mbps=$(awk -v s="$speed" 'BEGIN { printf "%.0f", s / 1e6 }')
    ((mbps > ${best[$isolation]:-0})) && best[$isolation]=$mbps
  done
done
echo "throughput: $megabytes MB, sealed ${best[sealed]:-0} MB/s, hooked ${best[hook]:-0} MB/s," \
  "ratio $(awk -v a="${best[sealed]:-0}" -v b="${best[hook]:-0}" 'BEGIN { printf "%.2f", b ? a / b : 0 }')"

# Connection set-up: time to the first byte of a small answer on a fresh connection.
urls=()
for ((i = 0; i < connections; i++)); do urls+=(-o /dev/null "http://$server:8000/16"); done
declare -A setup answered
for isolation in sealed hook; do
  # Only answered requests count; how many were is printed beside the median.
  run "$isolation" curl -sS --max-time 10 -H 'Connection: close' \
    -w '%{http_code} %{time_starttransfer}\n' "${urls[@]}" > "$work/setup-$isolation" || true
  setup[$isolation]=$(awk '$1 == 200 { print $2 * 1000 }' "$work/setup-$isolation" | median)
  answered[$isolation]=$(awk '$1 == 200' "$work/setup-$isolation" | wc -l)
done
echo "set-up: $connections connections, median to the first byte:" \
  "sealed ${setup[sealed]:--} ms (${answered[sealed]:-0} answered)," \
  "hooked ${setup[hook]:--} ms (${answered[hook]:-0} answered), difference" \
  "$(awk -v a="${setup[sealed]}" -v b="${setup[hook]}" \
    'BEGIN { if (a == "" || b == "") print "-"; else printf "%+.2f", a - b }') ms"

# The launch of /bin/true, in turn.
declare -A launches
for ((i = 0; i < runs; i++)); do
  for isolation in sealed hook; do
    begin=$(date +%s%N)
    run "$isolation" /bin/true || true
    launches[$isolation]+="$(( ($(date +%s%N) - begin) / 1000 )) "
  done
done
sealed_ms=$(printf '%s\n' ${launches[sealed]} | awk '{ print $1 / 1000 }' | median)
hook_ms=$(printf '%s\n' ${launches[hook]} | awk '{ print $1 / 1000 }' | median)
echo "launch of /bin/true: $runs runs each, median sealed $sealed_ms ms, hooked $hook_ms ms," \
  "difference $(awk -v a="$sealed_ms" -v b="$hook_ms" 'BEGIN { printf "%+.1f", a - b }') ms"
