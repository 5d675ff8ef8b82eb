#!/usr/bin/env bash
# Package check: the .deb that tools/package.sh builds holds the installed layout, passes the
# desktop's validators, and its programs work where the package puts them.
#
#   tools/package-check/package-check.sh [FILE.deb]     (exit status 77: cannot run here)
#
# The package is FILE.deb, else $VEILSTRAND_DEB, else the one in build/package.
#
# 1. Its contents (dpkg-deb -c): the programs in /usr/bin, the country database, desktop
#    entry, icons, AppStream data, manual pages, documentation and systemd unit, nothing
#    outside /usr and no copy of the socksifier (the programs carry it) but the launcher in
#    /usr/lib/veilstrand that the AppArmor profile names. The desktop entry
#    and the AppStream data pass desktop-file-validate and appstreamcli, the manual pages
#    render without a warning, the unit passes systemd-analyze where it is installed.
# 2. Unpacked into a scratch root (dpkg-deb -x), run by the calling user: veilstrand-cli
#    finds a proxy of the loopback lab, runs curl through the lab's microsocks (the judge must
#    see the proxy's exit, not 127.0.0.1), veilstrand --version answers, and the window
#    program starts offscreen and ends in order on SIGTERM. Nothing may be written beside the
#    programs or into their data folder.
# 3. As root, when no veilstrand package is installed yet: the package installed for real
#    (dpkg -i, or apt-get when dependencies are missing), the same runs as the user nobody from
#    /usr/bin with a home of its own, then purged; none of its files may remain. It is purged
#    at the end whatever happens.
#
# The lab (tools/lab/start.sh) runs in a network namespace of its own where one can be made
# (as root), so that a lab already running on this machine is neither met nor disturbed. Its
# programs come from $VEILSTRAND_LAB_BUILD, else build/test, build/package or build/release.
# Logs go to $VEILSTRAND_PACKAGE_DIR when it is set, else to a temporary directory that is
# removed when the check passes.
set -euo pipefail
PATH="$PATH:/usr/sbin:/sbin"
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"

readonly app_id=org.veilstrand.Anonymizer
readonly private_dir_name=85156627-DFFE-4e11-90D2-17C71D483CC0
# The files the package must hold, below its root.
readonly expected_files=(
  usr/bin/veilstrand
  usr/bin/veilstrand-cli
  usr/bin/veilstrand-judge
  usr/share/veilstrand/ccodes.txt
  "usr/share/applications/$app_id.desktop"
  "usr/share/icons/hicolor/16x16/apps/$app_id.png"
  "usr/share/icons/hicolor/32x32/apps/$app_id.png"
  "usr/share/icons/hicolor/48x48/apps/$app_id.png"
  "usr/share/icons/hicolor/64x64/apps/$app_id.png"
  "usr/share/icons/hicolor/128x128/apps/$app_id.png"
  "usr/share/metainfo/$app_id.metainfo.xml"
  usr/share/man/man1/veilstrand.1.gz
  usr/share/man/man1/veilstrand-cli.1.gz
  usr/share/man/man1/veilstrand-judge.1.gz
  usr/share/doc/veilstrand/README.md
  usr/lib/systemd/system/veilstrand-judge.service
  usr/lib/veilstrand/vss
)

say() { echo "package-check: $*"; }
skip() {
  say "skipped: $*"
  exit 77
}
# A failed check is recorded and the others go on; the verdict comes at the end.
problem() {
  echo "package-check: FAILED: $*" >&2
  echo "$*" >> "$work/failures"
}

# --- Inside the lab's network namespace (or beside it where none can be made). ---

# make_home NAME USER: $work/NAME as the HOME of USER with XDG directories of its own and the
# lab's settings. Sets `as` (what runs a command as USER) and `environment` (a program's whole
# environment); callers declare both local.
make_home() {
  local name="$1" user="$2"
  local home="$work/$name"
  mkdir -p "$home/.config" "$home/.local/share" "$home/run"
  cp -r "$work/lab-profile/Veilstrand Anonymizer" "$home/.config/"
  chown -R "$user:$(id -gn "$user")" "$home"
  chmod 700 "$home" "$home/run"
  as=()
  [[ "$user" != "$(id -un)" ]] &&
    as=(setpriv --reuid "$(id -u "$user")" --regid "$(id -g "$user")" --clear-groups --)
  environment=(HOME="$home" PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8
    XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share"
    XDG_RUNTIME_DIR="$home/run")
}

# run_programs NAME USER BIN: the programs in BIN run by USER against the lab.
run_programs() {
  local name="$1" user="$2" bin="$3"
  local as environment status
  make_home "$name" "$user"
  local out="$work/$name"

  status=0
  "${as[@]}" env -i "${environment[@]}" "$bin/veilstrand" --version > "$out/version.out" \
    2> "$out/version.err" || status=$?
  if [[ $status -eq 0 && "$(cat "$out/version.out")" == "Veilstrand Anonymizer "[0-9]* ]]; then
    say "$name: veilstrand --version: $(cat "$out/version.out")"
  else
    problem "$name: veilstrand --version: exit status $status, '$(head -c 200 "$out/version.out")'" \
      "$(head -c 400 "$out/version.err")"
  fi

  status=0
  "${as[@]}" env -i "${environment[@]}" timeout 60 "$bin/veilstrand-cli" find --count 1 \
    > "$out/find.out" 2> "$out/find.err" < /dev/null || status=$?
  if [[ $status -eq 0 ]] && grep -Eq '^127\.0\.1\.[0-9]+ 1080 SOCKS[45] (elite|anonymous) (un)?verified [0-9]+ms 127\.0\.1\.[0-9]+ [A-Z]' "$out/find.out"; then
    say "$name: veilstrand-cli find --count 1: $(head -n 1 "$out/find.out")"
  else
    problem "$name: veilstrand-cli find --count 1: exit status $status, output" \
      "'$(head -c 200 "$out/find.out")'; $(tail -n 5 "$out/find.err")"
  fi

  # With only 127.0.0.1 direct, the connection to the lab judge goes through the proxy, whose
  # connections leave from 127.0.1.2.
  status=0
  "${as[@]}" env -i "${environment[@]}" VEILSTRAND_DIRECT=127.0.0.1/32 timeout 60 \
    "$bin/veilstrand-cli" run --proxy 127.0.1.1:1080 --type socks5 -- \
    curl -s --max-time 20 http://127.0.2.1:8080/ > "$out/run.out" 2> "$out/run.err" \
    < /dev/null || status=$?
  local seen
  seen="$(head -n 1 "$out/run.out")"
  if [[ $status -eq 0 && "${seen%% *}" == 127.0.1.2 ]]; then
    say "$name: veilstrand-cli run -- curl: the judge saw $seen"
  else
    problem "$name: veilstrand-cli run -- curl: exit status $status, the judge saw" \
      "'${seen:-nothing}' instead of the proxy's 127.0.1.2; $(tail -n 5 "$out/run.err")"
  fi

  run_window "$name" "$bin"
}

# run_window NAME BIN: the window program offscreen, until its trace says the main window
# comes up (the lab's profile traces everything; an installed program keeps its trace in
# XDG_DATA_HOME) and its socksifier's run directory is there; SIGTERM must then close it in
# order, with status 0 and its run directory gone.
run_window() {
  local name="$1" bin="$2"
  local out="$work/$name" private="$work/$name/run/$private_dir_name"
  local trace="$work/$name/.local/share/Veilstrand/veilstrand.log"
  "${as[@]}" env -i "${environment[@]}" QT_QPA_PLATFORM=offscreen \
    VEILSTRAND_MESSAGE_LOG="$out/messages.log" "$bin/veilstrand" \
    > "$out/window.out" 2> "$out/window.err" < /dev/null &
  local window=$! begin=$SECONDS status=0
  until compgen -G "$private/run-*" > /dev/null &&
    grep -aq "|  Invoking main dialog box" "$trace" 2> /dev/null; do
    if ! kill -0 "$window" 2>/dev/null; then
      wait "$window" || status=$?
      problem "$name: veilstrand ended during start-up with status $status:" \
        "$(cat "$out/messages.log" 2>/dev/null) $(tail -n 5 "$out/window.err")"
      return
    fi
    if ((SECONDS - begin > 30)); then
      kill -KILL "$window"
      wait "$window" 2> /dev/null || true
      problem "$name: veilstrand did not bring up its main window within 30 s (no run" \
        "directory in $private, or no \"Invoking main dialog box\" in $trace)"
      return
    fi
    sleep 0.2
  done
  kill -TERM "$window"
  begin=$SECONDS
  while kill -0 "$window" 2>/dev/null && ((SECONDS - begin < 30)); do
    sleep 0.2
  done
  kill -KILL "$window" 2> /dev/null || true
  wait "$window" 2> /dev/null || status=$?
  if [[ $status -ne 0 ]]; then
    problem "$name: veilstrand ended with status $status on SIGTERM: $(tail -n 5 "$out/window.err")"
  elif compgen -G "$private/run-*" > /dev/null; then
    problem "$name: veilstrand left its run directory behind: $(ls "$private")"
  elif [[ -s "$out/messages.log" ]]; then
    problem "$name: veilstrand showed messages: $(cat "$out/messages.log")"
  else
    say "$name: veilstrand started offscreen and closed in order on SIGTERM"
  fi
}

if [[ "${1:-}" == --inside ]]; then
  work="$PACKAGE_CHECK_WORK"
  cd "$work"
  [[ "${PACKAGE_CHECK_NETNS:-0}" == 1 ]] && ip link set lo up
  export VEILSTRAND_LAB_BUILD="$PACKAGE_CHECK_LAB_BUILD"
  trap '"$root/tools/lab/stop.sh" "$work/lab-profile" > "$work/lab-stop.log" 2>&1 || true' EXIT
  trap 'exit 143' TERM
  if ! "$root/tools/lab/start.sh" "$work/lab-profile" > "$work/lab-start.log" 2>&1; then
    cat "$work/lab-start.log" >&2
    problem "the lab did not start"
    exit 0
  fi
  run_programs scratch "$(id -un)" "$work/root/usr/bin"
  [[ "${PACKAGE_CHECK_INSTALLED:-0}" == 1 ]] && run_programs installed nobody /usr/bin
  exit 0
fi

# --- Outside: the package itself, and its installation. ---

deb="${1:-${VEILSTRAND_DEB:-}}"
if [[ -z "$deb" ]]; then
  debs=("$root"/build/package/veilstrand_*.deb)
  [[ -f "${debs[0]}" ]] || skip "no package in build/package (tools/package.sh builds it)"
  deb="${debs[-1]}"
fi
[[ -f "$deb" ]] || { echo "package-check: FAILED: no package $deb" >&2; exit 1; }
deb="$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")"

missing=()
for tool in dpkg-deb desktop-file-validate appstreamcli man curl timeout setpriv microsocks \
  danted tinyproxy; do
  command -v "$tool" > /dev/null || missing+=("$tool")
done
[[ ${#missing[@]} -eq 0 ]] || skip "not installed: ${missing[*]} (tools/install-deps.sh --tests)"

lab_build=""
for dir in ${VEILSTRAND_LAB_BUILD:+"$VEILSTRAND_LAB_BUILD"} "$root/build/test" \
  "$root/build/package" "$root/build/release"; do
  if [[ -x "$dir/judge/veilstrand-judge" && -x "$dir/tools/lab/veilstrand-lab-pages" &&
    -x "$dir/tools/lab/veilstrand-lab-profile" ]]; then
    lab_build="$(cd "$dir" && pwd)"
    break
  fi
done
if [[ -z "$lab_build" ]]; then
  echo "package-check: FAILED: the lab programs are not built (tools/test.sh, or cmake --build" \
    "DIR --target veilstrand-judge veilstrand-lab-pages veilstrand-lab-profile)" >&2
  exit 1
fi

work="${VEILSTRAND_PACKAGE_DIR:-}"
temporary=0
if [[ -z "$work" ]]; then
  work="$(mktemp -d /tmp/veilstrand-package.XXXXXX)"
  temporary=1
fi
mkdir -p "$work"
work="$(cd "$work" && pwd)"
rm -rf "$work/root" "$work/scratch" "$work/installed" "$work/lab-profile" "$work/failures" \
  "$work/installed-marker" "$work/installed-files.txt"
# nobody needs to reach its home below it.
chmod 755 "$work"
touch "$work/failures"
say "checking $deb"

installed=0
purge() {
  [[ $installed -eq 1 ]] || return 0
  installed=0
  dpkg_waiting dpkg -P veilstrand > "$work/purge.log" 2>&1 ||
    problem "dpkg -P veilstrand failed: $(tail -n 5 "$work/purge.log")"
}
finish() {
  local status=$?
  purge
  if [[ -s "$work/failures" ]]; then
    echo "package-check: FAILED: $(wc -l < "$work/failures") problem(s) with $deb;" \
      "logs in $work" >&2
    exit 1
  fi
  [[ $status -eq 0 ]] || { echo "package-check: FAILED: logs in $work" >&2; exit "$status"; }
  say "PASSED: $deb"
  [[ $temporary -eq 1 ]] && rm -rf "$work"
  exit 0
}
trap finish EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

# dpkg_waiting COMMAND...: dpkg or apt-get, waiting up to a minute while another installation
# holds dpkg's lock.
dpkg_waiting() {
  local output
  for _ in $(seq 30); do
    output="$("$@" 2>&1)" && { echo "$output"; return 0; }
    grep -qi "lock" <<< "$output" || { echo "$output"; return 1; }
    sleep 2
  done
  echo "$output"
  return 1
}

# --- 1. The contents. ---
dpkg-deb -c "$deb" > "$work/contents.txt"
# Paths without the leading "./"; directories end in "/".
sed -E 's/^([^ ]+ +){5}\.\///' "$work/contents.txt" | sed -E 's/ -> .*//' > "$work/paths.txt"
for file in "${expected_files[@]}"; do
  grep -qxF "$file" "$work/paths.txt" || problem "the package lacks /$file"
done
while read -r path; do
  [[ -z "$path" || "$path" == */ ]] && continue
  case "$path" in
    usr/bin/* | usr/share/veilstrand/* | usr/share/applications/* | usr/share/icons/hicolor/* | \
      usr/share/metainfo/* | usr/share/man/man1/* | usr/share/doc/veilstrand/* | \
      usr/lib/systemd/system/* | usr/lib/veilstrand/vss) ;;
    *) problem "the package holds /$path, outside the installed layout" ;;
  esac
  # The launcher is installed once, for the AppArmor profile that names it; the libraries are
  # written out by the programs.
  case "$path" in
    usr/lib/veilstrand/vss) ;;
    */vss | */hooks.dll | */proxy32.dll)
      problem "the package holds a copy of the socksifier: /$path" ;;
  esac
done < "$work/paths.txt"
{ grep -Ev '^-rw-r--r-- root/root |^-rwxr-xr-x root/root |^drwxr-xr-x root/root ' \
  "$work/contents.txt" || true; } | while read -r line; do
  problem "unusual owner or mode: $line"
done

dpkg-deb -x "$deb" "$work/root"
{ find "$work/root/usr/bin" "$work/root/usr/share/veilstrand" 2> /dev/null || true; } |
  sort > "$work/scratch-before.txt"

desktop="$work/root/usr/share/applications/$app_id.desktop"
if desktop-file-validate "$desktop" > "$work/desktop-file-validate.txt" 2>&1 &&
  ! grep -Eq 'error:|warning:' "$work/desktop-file-validate.txt"; then
  say "desktop-file-validate: ok"
else
  problem "desktop-file-validate: $(cat "$work/desktop-file-validate.txt")"
fi
# The entry must start a program and show an icon of the package.
exec_name="$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")"
[[ -x "$work/root/usr/bin/$exec_name" ]] || problem "the desktop entry's Exec=$exec_name is not in /usr/bin"
grep -qx "Icon=$app_id" "$desktop" || problem "the desktop entry's icon is not $app_id"

if (cd "$work" && appstreamcli validate --no-net \
  "$work/root/usr/share/metainfo/$app_id.metainfo.xml") > "$work/appstreamcli.txt" 2>&1; then
  say "appstreamcli validate: ok"
else
  problem "appstreamcli validate: $(cat "$work/appstreamcli.txt")"
fi

for page in "$work"/root/usr/share/man/man1/*.1.gz; do
  if MANWIDTH=80 man --warnings -l "$page" > "$work/man.out" 2> "$work/man.err" &&
    [[ ! -s "$work/man.err" ]] && grep -q "NAME" "$work/man.out"; then
    say "man ${page##*/}: renders"
  else
    problem "man ${page##*/} does not render cleanly: $(head -n 5 "$work/man.err")"
  fi
done

unit="$work/root/usr/lib/systemd/system/veilstrand-judge.service"
grep -q '^ExecStart=/usr/bin/veilstrand-judge ' "$unit" ||
  problem "the unit does not start /usr/bin/veilstrand-judge: $(grep ExecStart= "$unit")"
if command -v systemd-analyze > /dev/null; then
  # Exposure 2.5 of 10 at most (systemd counts it in tenths).
  if systemd-analyze security --offline=true --threshold=25 "$unit" > "$work/security.txt" 2>&1
  then
    say "systemd-analyze security: $(grep -o 'Overall exposure level.*' "$work/security.txt")"
  else
    problem "systemd-analyze security: $(tail -n 15 "$work/security.txt")"
  fi
fi

"$work/root/usr/bin/veilstrand-judge" --help > "$work/judge-help.txt" 2>&1 ||
  problem "veilstrand-judge --help: $(head -n 5 "$work/judge-help.txt")"

# --- 3, first half: the real installation. ---
if [[ $(id -u) -ne 0 ]]; then
  say "not root: the package is not installed for real"
elif dpkg-query -W -f='${Status}' veilstrand > /dev/null 2>&1; then
  say "a veilstrand package is installed on this machine already: it is not replaced"
elif ! id nobody > /dev/null 2>&1; then
  say "there is no user nobody: the package is not installed for real"
else
  depends="$(dpkg-deb -f "$deb" Depends)"
  installed=1
  if command -v dpkg-checkbuilddeps > /dev/null &&
    dpkg-checkbuilddeps -d "$depends" /dev/null > /dev/null 2>&1; then
    dpkg_waiting dpkg -i "$deb" > "$work/install.log" 2>&1 ||
      problem "dpkg -i: $(tail -n 10 "$work/install.log")"
  else
    DEBIAN_FRONTEND=noninteractive dpkg_waiting apt-get install -y --no-install-recommends \
      "$deb" > "$work/install.log" 2>&1 || problem "apt-get install: $(tail -n 10 "$work/install.log")"
  fi
  if [[ "$(dpkg-query -W -f='${Status}' veilstrand 2>/dev/null)" != "install ok installed" ]]; then
    problem "the package did not install"
  else
    say "installed: $(dpkg-query -W -f='${Package} ${Version}' veilstrand)"
    dpkg -L veilstrand > "$work/installed-files.txt"
    touch "$work/installed-marker"
  fi
fi

# --- 2, and the programs from /usr/bin: in the lab's network namespace. ---
export PACKAGE_CHECK_WORK="$work" PACKAGE_CHECK_LAB_BUILD="$lab_build" PACKAGE_CHECK_INSTALLED=0
[[ -f "$work/installed-marker" ]] && PACKAGE_CHECK_INSTALLED=1
if [[ $(id -u) -eq 0 ]] && command -v ip > /dev/null &&
  unshare --net --mount --pid --fork true 2> /dev/null; then
  PACKAGE_CHECK_NETNS=1 timeout --kill-after=5 180 \
    unshare --net --mount --pid --fork --mount-proc --kill-child "$0" --inside ||
    problem "the runs in the lab's network namespace ended with status $?"
else
  say "no network namespace here: the lab runs on this machine's loopback"
  timeout --kill-after=5 180 "$0" --inside || problem "the runs against the lab ended with status $?"
fi

# Nothing may be written beside the unpacked programs or into their data folder.
{ find "$work/root/usr/bin" "$work/root/usr/share/veilstrand" 2> /dev/null || true; } |
  sort > "$work/scratch-after.txt"
if ! diff "$work/scratch-before.txt" "$work/scratch-after.txt" > "$work/scratch-diff.txt"; then
  problem "files appeared beside the unpacked programs: $(grep '^>' "$work/scratch-diff.txt" |
    sed "s|$work/root||" | tr '\n' ' ')"
fi

# --- 3, second half: nothing written beside the installed programs, then the purge. ---
if [[ -f "$work/installed-marker" ]]; then
  if command -v systemd-analyze > /dev/null; then
    systemd-analyze verify /usr/lib/systemd/system/veilstrand-judge.service \
      > "$work/verify.txt" 2>&1 || problem "systemd-analyze verify: $(cat "$work/verify.txt")"
  fi
  # Another installation on this machine may add files meanwhile; those belong to a package.
  { find /usr/bin /usr/share/veilstrand -newer "$work/installed-marker" ! -type d 2> /dev/null ||
    true; } | while read -r file; do
      dpkg -S "$file" > /dev/null 2>&1 || problem "the installed program wrote $file"
    done
  # Nor may it change one of the package's own files.
  dpkg --verify veilstrand > "$work/verify-files.txt" 2>&1 ||
    problem "installed files changed: $(cat "$work/verify-files.txt")"
  purge
  while read -r file; do
    [[ -d "$file" ]] && continue
    [[ -e "$file" || -L "$file" ]] && problem "$file remains after dpkg -P veilstrand"
  done < "$work/installed-files.txt"
  for dir in /usr/share/veilstrand /usr/share/doc/veilstrand; do
    [[ -e "$dir" ]] && problem "$dir remains after dpkg -P veilstrand"
  done
  dpkg-query -W veilstrand > /dev/null 2>&1 && problem "dpkg still knows veilstrand after the purge"
  say "purged: none of the package's files remain"
fi
