#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the whole suite in the normal tree, the
# unit tests under AddressSanitizer+UndefinedBehaviorSanitizer, the threaded tests under
# ThreadSanitizer.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/deps.sh

scripts/build.sh build
scripts/build.sh build-asan -DPLIMO_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug -- unit_tests
scripts/build.sh build-tsan -DPLIMO_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo -- threaded_tests

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

status=0
echo "== all tests"
scripts/with-display.sh ctest --test-dir build --output-on-failure --timeout 600 -j2 || status=1
echo "== unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
ctest --test-dir build-asan -L unit --output-on-failure --timeout 900 || status=1
echo "== threaded tests under ThreadSanitizer"
ctest --test-dir build-tsan -L threaded --output-on-failure --timeout 900 || status=1
scripts/fuzz.sh --smoke || status=1
exit $status
