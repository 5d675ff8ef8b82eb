#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer and the Debian package, and runs the whole test suite (which checks
# the package as it installs); then builds the discovery engine's tests with ThreadSanitizer and
# runs them again, and the fuzz targets over their seeds. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"

tools/install-deps.sh --tests
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVEILSTRAND_SANITIZE=ON >/dev/null
cmake --build build/test
# The .deb of this tree (a Release build in build/package), which ctest's package_check installs.
VEILSTRAND_DEB="$(tools/package.sh)"
export VEILSTRAND_DEB
(cd build/test && ctest --output-on-failure --timeout 600 -j "$(nproc)")

# The engine's threads once more, under ThreadSanitizer.
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVEILSTRAND_TSAN=ON >/dev/null
cmake --build build/tsan --target engine_tests lab_tests veilstrand-judge
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp"
build/tsan/tests/unit/engine_tests --gtest_brief=1
build/tsan/tests/lab/lab_tests --gtest_brief=1 --gtest_filter='EngineLab*:DripCancel*'

# The parsers of outside input under libFuzzer: each target over its seeds, a short fixed run
# (a clang build of its own in build/fuzz).
tools/fuzz.sh --regression

echo "Screenshots of the dialogs: $root/build/test/screenshots"
