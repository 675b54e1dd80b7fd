// Compiled when the build-tsa tree is configured, and expected to fail: it touches a guarded member
// without holding its lock. If it compiles, the analysis is not running and the tree's clean
// build would prove nothing.
#include "base/mutex.h"

struct Counter {
    base::Mutex lock;
    int value GUARDED_BY(lock) = 0;
};

int main() {
    Counter counter;
    counter.value = 1;
    return counter.value;
}
