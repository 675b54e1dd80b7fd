// A strict dispatch timer at 8333333 ns (120 Hz) over 1000 ticks: how long the intervals between
// handler runs are on average, and how far the runs stray, as the 99th percentile of the
// deviation of each interval from the nominal one and of each run from its ideal deadline.
#include <dispatch/dispatch.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t kIntervalNs = 8333333;
constexpr int kTicks = 1000;

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    size_t index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[index];
}

}  // namespace

int main() {
    dispatch_queue_t queue = dispatch_queue_create_with_target(
        "bench.timer",
        dispatch_queue_attr_make_with_autorelease_frequency(
            DISPATCH_QUEUE_SERIAL, DISPATCH_AUTORELEASE_FREQUENCY_WORK_ITEM),
        dispatch_get_global_queue(QOS_CLASS_USER_INTERACTIVE, 0));
    dispatch_source_t timer =
        dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, DISPATCH_TIMER_STRICT, queue);
    uint64_t start = dispatch_time(DISPATCH_TIME_NOW, 10 * NSEC_PER_MSEC);
    dispatch_source_set_timer(timer, start, kIntervalNs, 0);

    std::vector<uint64_t> runs;  // only touched by the handler until `done`
    runs.reserve(kTicks + 1);
    std::atomic<bool> done{false};
    dispatch_source_set_event_handler(timer, [&] {
        runs.push_back(dispatch_time(DISPATCH_TIME_NOW, 0));
        if (runs.size() == kTicks + 1) dispatch_source_cancel(timer);
    });
    dispatch_source_set_cancel_handler(timer, [&] { done = true; });
    dispatch_resume(timer);
    while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    dispatch_release(timer);
    dispatch_release(queue);

    std::vector<double> intervals, interval_dev, lateness;
    for (size_t i = 1; i < runs.size(); ++i) {
        double interval = static_cast<double>(runs[i] - runs[i - 1]);
        intervals.push_back(interval);
        interval_dev.push_back(std::abs(interval - static_cast<double>(kIntervalNs)));
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        // Ticks that were skipped still count on the grid: the run belongs to the nearest deadline
        // at or before it.
        uint64_t k = (runs[i] - start) / kIntervalNs;
        lateness.push_back(static_cast<double>(runs[i] - (start + k * kIntervalNs)));
    }
    double mean = 0;
    for (double v : intervals) mean += v;
    mean /= static_cast<double>(intervals.size());
    double total_ms = static_cast<double>(runs.back() - runs.front()) / 1e6;

    std::printf("strict timer, nominal interval %llu ns, %d intervals\n",
                static_cast<unsigned long long>(kIntervalNs), kTicks);
    std::printf(
        "mean interval          %.0f ns (%.4f%% off nominal)\n", mean,
        100.0 * (mean - static_cast<double>(kIntervalNs)) / static_cast<double>(kIntervalNs));
    std::printf("total for %d intervals %.3f ms (nominal %.3f ms)\n", kTicks, total_ms,
                static_cast<double>(kIntervalNs) * kTicks / 1e6);
    std::printf("interval deviation     p50 %.0f ns, p99 %.0f ns, max %.0f ns\n",
                percentile(interval_dev, 0.5), percentile(interval_dev, 0.99),
                percentile(interval_dev, 1.0));
    std::printf("lateness after deadline p50 %.0f ns, p99 %.0f ns, max %.0f ns\n",
                percentile(lateness, 0.5), percentile(lateness, 0.99), percentile(lateness, 1.0));
    uint64_t grid_ticks =
        (runs.back() - start) / kIntervalNs - (runs.front() - start) / kIntervalNs;
    std::printf("skipped ticks          %lld (late ticks are skipped, not made up)\n",
                static_cast<long long>(grid_ticks) - kTicks);
    return 0;
}
