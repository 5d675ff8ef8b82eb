#!/usr/bin/env bash
# Stops the loopback lab that tools/lab/start.sh started for PROFILE_DIR (default
# build/lab/profile): every server recorded in PROFILE_DIR/lab/pids, with its helpers (the
# public-judge world of --public too). The profile, configuration files and logs stay.
#
#   tools/lab/stop.sh [PROFILE_DIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"

profile="${1:-$root/build/lab/profile}"
pids="$profile/lab/pids"
if [[ ! -s "$pids" ]]; then
  echo "No lab recorded in $profile." >&2
  exit 0
fi

# A PID is only ours while it still leads the session that start.sh gave it; a number that
# was reused meanwhile belongs to somebody else. A zombie has ended already.
ours() {
  local pid="$1" session state
  read -r session state < <(ps -o sid=,stat= -p "$pid" 2>/dev/null) || return 1
  [[ "$session" == "$pid" && "$state" != Z* ]]
}

running=()
while read -r pid name; do
  [[ -n "$pid" ]] || continue
  if ours "$pid"; then
    kill -TERM -- "-$pid" 2>/dev/null || true
    running+=("$pid")
    echo "Stopping $name (pid $pid)"
  fi
done < "$pids"

for _ in $(seq 50); do
  left=()
  for pid in "${running[@]}"; do
    ours "$pid" && left+=("$pid")
  done
  [[ ${#left[@]} -eq 0 ]] && break
  sleep 0.1
done
for pid in "${left[@]}"; do
  echo "Killing what is left of session $pid"
  kill -KILL -- "-$pid" 2>/dev/null || true
done
: > "$pids"
echo "The lab is stopped."
