#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the whole suite in the normal tree, the
# unit tests and the end-to-end tests of hostile and faulty input under
# AddressSanitizer+UndefinedBehaviorSanitizer, the threaded tests under ThreadSanitizer; and
# builds the product with clang's lock checking (build-tsa, compiled only: -O0, no debug
# information, since nothing in it runs).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/deps.sh

scripts/build.sh build
scripts/build.sh build-asan -DPLIMO_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug -- unit_tests \
    test_app_e2e test_camera_service_e2e
scripts/build.sh build-tsan -DPLIMO_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo -- threaded_tests

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

status=0
echo "== application folders free of Linux-only code"
scripts/check-portable.sh || status=1
echo "== dependency direction of includes and CMake declarations"
scripts/check-layers.sh || status=1
echo "== code format"
scripts/check-format.sh || status=1
echo "== locks: clang checks every GUARDED_BY/REQUIRES annotation (-Wthread-safety -Werror) in the application, the extension, libplatform, libzelk and libui"
CC=clang CXX=clang++ scripts/build.sh build-tsa -DPLIMO_THREAD_SAFETY=ON -DCMAKE_BUILD_TYPE=None -- \
    plimo plimo-camera-extension platform zelk ui || status=1
echo "== all tests"
started=$(date +%s)
# Most tests wait on other processes rather than compute, and each that needs a display brings
# its own (scripts/with-display.sh --own), so several run at once even on two cores; those that
# keep cores busy take two of the five slots (PROCESSORS).
ctest --test-dir build --output-on-failure --timeout 600 -j5 | tee build/ctest.log || status=1
echo "all tests took $(( $(date +%s) - started )) s"
# A test that could not run is reported as skipped, never as passed. Where everything it needs is
# here (root, the packages), an end-to-end test that skipped is a failure: the road was not tried.
skipped=$(grep -oP '^\s*\d+ - \K\S+(?= \(Skipped\))' build/ctest.log || true)
if [[ -n "$skipped" ]]; then
    echo "== skipped tests:"
    echo "$skipped" | sed 's/^/   /'
    if [[ $(id -u) -eq 0 ]]; then
        e2e=$(ctest --test-dir build -N -L e2e | grep -oP 'Test +#\d+: \K\S+' || true)
        for name in $skipped; do
            if grep -qx "$name" <<<"$e2e"; then
                echo "end-to-end test $name was skipped although this machine can run it"
                status=1
            fi
        done
    fi
fi
echo "== unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
ctest --test-dir build-asan -L unit --output-on-failure --timeout 900 || status=1
echo "== hostile and faulty input end to end, Plimo and the camera service under AddressSanitizer and UndefinedBehaviorSanitizer"
GTEST_FILTER='AppE2E.EveryStreamKind*:AppE2E.ASilentLink*' \
    ctest --test-dir build-asan -R '^test_app_e2e$' --output-on-failure --timeout 900 || status=1
ctest --test-dir build-asan -R '^test_camera_service_e2e$' --output-on-failure --timeout 900 || status=1
echo "== threaded tests under ThreadSanitizer"
ctest --test-dir build-tsan -L threaded --output-on-failure --timeout 900 || status=1
scripts/fuzz.sh --smoke || status=1
exit $status
