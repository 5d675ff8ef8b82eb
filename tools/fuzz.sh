#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, in build/fuzz) and fuzzes each for SECONDS (default 60),
# starting from its seeds in fuzz/corpus, copied to a scratch corpus under build/fuzz/corpus so
# that the repository's seeds stay small. Reports each crash with the file that holds its input
# and exits non-zero when there was one.
#
#   tools/fuzz.sh [SECONDS] [TARGET...]   fuzz (all targets, or the ones named: command_line ...)
#   tools/fuzz.sh --regression            each target over its seeds for a fixed number of runs
#                                         with a fixed seed (the ctest tests in build/fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
build="$root/build/fuzz"

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DVEILSTRAND_FUZZ=ON -DVEILSTRAND_TESTS=OFF >/dev/null
cmake --build "$build" --target fuzz_all

if [[ "${1:-}" == "--regression" ]]; then
  cd "$build" && exec ctest --output-on-failure -j "$(nproc)"
fi

seconds="${1:-60}"
[[ $# -gt 0 ]] && shift
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  for seeds in fuzz/corpus/*/; do
    targets+=("$(basename "$seeds")")
  done
fi

failed=()
for name in "${targets[@]}"; do
  corpus="$build/corpus/$name"
  crashes="$build/crashes/$name"
  mkdir -p "$corpus" "$crashes"
  cp -n fuzz/corpus/"$name"/* "$corpus"/
  options=(-max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048
    -print_final_stats=1 -artifact_prefix="$crashes/")
  [[ -f fuzz/dict/$name.dict ]] && options+=(-dict="fuzz/dict/$name.dict")
  echo "== $name: $seconds s"
  if ! "$build/fuzz/${name}_fuzzer" "${options[@]}" "$corpus" >"$build/$name.log" 2>&1; then
    failed+=("$name")
    grep -E "^(==[0-9]+==ERROR|invariant broken|SUMMARY)" "$build/$name.log" || true
    grep -o "Test unit written to .*" "$build/$name.log" || true
    echo "   log: $build/$name.log"
  else
    grep -E "^stat::(number_of_executed_units|new_units_added)" "$build/$name.log" |
      sed 's/^/   /'
  fi
done

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "Crashes in: ${failed[*]} (reproduce: build/fuzz/fuzz/NAME_fuzzer FILE)" >&2
  exit 1
fi
echo "No crash."
