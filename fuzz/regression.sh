#!/usr/bin/env bash
# One fuzz target over its seed corpus for a fixed number of mutated inputs with a fixed seed:
# a regression check that the seeds and their near neighbours still pass, not a search.
# Usage: regression.sh FUZZER FUZZ_SOURCE_DIR NAME SCRATCH_DIR
set -euo pipefail
fuzzer=$1 source=$2 name=$3 scratch=$4

# New inputs go to the scratch corpus (first), never into the repository's seeds.
rm -rf "$scratch"
mkdir -p "$scratch/corpus" "$scratch/crashes"
options=(-runs="${FUZZ_RUNS:-20000}" -seed=1 -max_len=4096 -timeout=10 -rss_limit_mb=2048
  -print_final_stats=1 -artifact_prefix="$scratch/crashes/")
[[ -f $source/dict/$name.dict ]] && options+=(-dict="$source/dict/$name.dict")
exec "$fuzzer" "${options[@]}" "$scratch/corpus" "$source/corpus/$name"
