/*
 * Formats the local time and prints one notice to standard error, or returns silently.
 */
#include <StoreKit/StoreKit.h>

#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

void SKStoreReviewController::requestReview() {
    const char* debug = std::getenv("DEBUG");
    // An empty DEBUG counts as unset; then only a terminal gets the line.
    if (!(debug && *debug) && !isatty(STDERR_FILENO)) return;
    timeval now{};
    gettimeofday(&now, nullptr);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    // Microseconds are truncated to milliseconds: 45999 prints as 045.
    std::fprintf(stderr,
                 "%s,%03ld    SKStoreReviewController requestReview: no store on this "
                 "system, no review requested\n",
                 stamp, static_cast<long>(now.tv_usec / 1000));
}
