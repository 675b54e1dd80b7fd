// The main of every test binary: GoogleTest's, except that a run in which nothing failed but
// some test could not run (GTEST_SKIP: no root, no display, no daemon) exits with
// kSkippedExitCode, which ctest reports as skipped rather than passed.
#include <gtest/gtest.h>

namespace {
constexpr int kSkippedExitCode = 77;
}

#if defined(__SANITIZE_THREAD__)
// GLib's locks are futexes that ThreadSanitizer cannot see, so memory that GLib allocates on one
// thread and frees on another (an idle source added from a worker, freed by the main loop) reads
// as a race. What GLib allocates for itself is left out; the program's own memory is checked.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libglib-2.0.so\n";
}
#endif

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const int failed = RUN_ALL_TESTS();
    const testing::UnitTest& run = *testing::UnitTest::GetInstance();
    if (failed == 0 && run.skipped_test_count() > 0) return kSkippedExitCode;
    return failed;
}
