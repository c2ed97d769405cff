#!/usr/bin/env bash
# Installs what is missing (build and test dependencies), builds Tarnwick and runs every test suite:
# the unit tests under AddressSanitizer + UndefinedBehaviorSanitizer, then the integration, browser and end-to-end
# suites against the real binary. The portable core and its unit tests are also built with clang and libc++, the
# standard library macOS ships (build-libcxx: headless platform, spdlog and fmt header-only, GoogleTest from source).
set -euo pipefail
cd "$(dirname "$0")"

bash scripts/install-deps.sh --test

werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
jobs=$(nproc)

# Browser suite dependencies (playwright-core drives Debian's Chromium). The pinned versions must run on the Node.js
# Debian 12 ships as well as on this machine's: checked first, from the lock file.
if [ -f tests/browser/package.json ]; then
  node tests/browser/check_node_engines.mjs
  (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_WERROR=$werror
cmake --build build -j "$jobs"

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_WERROR=$werror -DTARNWICK_SANITIZE=ON
unit_targets=$(cmake --build build-asan --target help | sed -n 's/^\(unit_[a-z_]*\):.*/\1/p' | tr '\n' ' ')
# shellcheck disable=SC2086
cmake --build build-asan -j "$jobs" --target $unit_targets

status=0
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -L unit --output-on-failure -j "$jobs" --timeout 300 || status=1

# No Mac here: the closest check is the core and its unit tests against libc++ 16, as old as Xcode 15's.
cmake -S . -B build-libcxx -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_WERROR=$werror -DTARNWICK_LIBCXX=ON \
  -DTARNWICK_PLATFORM=headless -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16
cmake --build build-libcxx -j "$jobs"
ctest --test-dir build-libcxx -L unit --output-on-failure -j "$jobs" --timeout 300 || status=1

ctest --test-dir build -LE unit --output-on-failure || status=1
exit $status
