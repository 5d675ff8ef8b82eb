#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs the whole test suite. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh --tests
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVEILSTRAND_SANITIZE=ON >/dev/null
cmake --build build/test
cd build/test
ctest --output-on-failure --timeout 600 -j "$(nproc)"
echo "Screenshots of the dialogs: $(pwd)/screenshots"
