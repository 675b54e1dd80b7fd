// Timing jobs against a reference in one run: each round gives every job in turn one untimed run
// (to settle the caches its own way) and one timed run, so that a change of the machine's load
// touches all alike. Job 0 is the reference (a memcpy of the picture); a job's figures are the
// medians over the rounds of its time and of its ratio to the reference of the same round.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace bench {

struct Job {
    std::string name;
    std::function<void()> run;
    std::vector<double> us, ratio;
};

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

inline void run_interleaved(std::vector<Job>& jobs, int rounds, int warmup_rounds = 3) {
    using clock = std::chrono::steady_clock;
    for (int r = 0; r < rounds + warmup_rounds; ++r) {
        std::vector<double> t;
        for (auto& job : jobs) {
            job.run();
            const auto start = clock::now();
            job.run();
            t.push_back(std::chrono::duration<double, std::micro>(clock::now() - start).count());
        }
        if (r < warmup_rounds) continue;
        for (size_t j = 0; j < jobs.size(); ++j) {
            jobs[j].us.push_back(t[j]);
            jobs[j].ratio.push_back(t[j] / t[0]);
        }
    }
}

inline void print_jobs(const std::vector<Job>& jobs, const char* reference) {
    for (const auto& job : jobs)
        std::printf("  %-18s %8.0f us  %5.2f x %s\n", job.name.c_str(), median(job.us),
                    median(job.ratio), reference);
}

}  // namespace bench
