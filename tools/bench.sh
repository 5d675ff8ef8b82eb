#!/usr/bin/env bash
# Builds the discovery benchmark and runs its default set: N = 100, 1000 and 5000 candidates,
# each with 13 and with 200 checker threads, one table row per run (about three minutes).
# Arguments go to every run, e.g. a mix of your own:
#
#   tools/bench.sh --mix good5=1,silent=9 --timeout-ms 500
#
# Then the validation service under load against nginx (bench/README.md), about three minutes.
#
# BENCH_N and BENCH_MAXT replace the lists ("100 1000 5000", "13 200"), BENCH_BUILD the build
# tree (build/release, the one of tools/run.sh). Each run starts its own judge and fake proxy
# farm on 127.200.0.0/16 and 127.201.0.0/16 and ends them.
set -euo pipefail
cd "$(dirname "$0")/.."

build="${BENCH_BUILD:-build/release}"
tools/install-deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEILSTRAND_TESTS=OFF >/dev/null
cmake --build "$build" --target discovery_bench >/dev/null

header=()
for n in ${BENCH_N:-100 1000 5000}; do
  for maxt in ${BENCH_MAXT:-13 200}; do
    "$build/bench/discovery_bench" --n "$n" --maxt "$maxt" "${header[@]}" "$@"
    header=(--no-header)
  done
done

tools/install-deps.sh --bench
cmake --build "$build" --target judge_load_bench >/dev/null
"$build/bench/judge_load_bench"

# Then the judge pool: CPU per proxy through an HTTPS judge beside plain HTTP, and the probe of
# ten judges (two dead, one silent) beside its deadline, about 40 s (bench/README.md).
tools/install-deps.sh --lab && cmake --build "$build" --target judges_bench >/dev/null && "$build/bench/judges_bench"

# Then a sealed launch beside a hooked one on the same proxy: throughput, connection set-up and
# the launch of /bin/true, about a minute, as root (bench/README.md).
cmake --build "$build" --target veilstrand-cli >/dev/null && bench/sealed_bench.sh "$build"
