// The main of every test binary: GoogleTest's, except that a run in which nothing failed but
// some test could not run (GTEST_SKIP: no root, no display, no daemon) exits with
// kSkippedExitCode, which ctest reports as skipped rather than passed.
#include <gtest/gtest.h>

namespace {
constexpr int kSkippedExitCode = 77;
}

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const int failed = RUN_ALL_TESTS();
    const testing::UnitTest& run = *testing::UnitTest::GetInstance();
    if (failed == 0 && run.skipped_test_count() > 0) return kSkippedExitCode;
    return failed;
}
