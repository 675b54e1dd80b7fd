// The local address rule: the first interface that is up, not loopback and has a private IPv4
// address (the phone is on the same private network), else the first that is up at all.
// Checked in a network namespace of the test's own, with bridge interfaces it makes there.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "zelk/zelk.h"

namespace {

// Runs in a child in a fresh network namespace; exit status 0 when every step gave what it should,
// 77 when namespaces cannot be had here, else the number of the failing step.
int check_in_namespace() {
    if (unshare(CLONE_NEWNET) != 0) return 77;
    auto ip = [](const char* args) {
        return std::system((std::string("ip ") + args + " >/dev/null 2>&1").c_str()) == 0;
    };
    auto address = [] {
        const char* a = zelk_net_get_local_ip_address();
        return std::string(a ? a : "(none)");
    };
    if (address() != "(none)") return 1;  // only a loopback interface, down
    if (!ip("link set lo up") || address() != "(none)") return 2;  // loopback does not count
    if (!ip("link add d0 type bridge") || !ip("addr add 10.77.0.2/24 dev d0")) return 77;
    if (address() != "(none)") return 3;  // d0 is down
    if (!ip("link add d1 type bridge") || !ip("addr add 10.77.1.2/24 dev d1") ||
        !ip("link set d1 up"))
        return 77;
    if (address() != "10.77.1.2") return 4;
    if (!ip("link set d0 up") || address() != "10.77.0.2") return 5;  // d0 comes first
    // A public address on an interface listed first gives way to a private one after it.
    if (!ip("addr flush dev d0") || !ip("addr flush dev d1") || !ip("addr add 192.0.2.7/24 dev d0"))
        return 77;
    if (address() != "192.0.2.7") return 6;  // no private address: the first that is up
    if (!ip("link add a0 type bridge") || !ip("addr add 192.168.5.9/24 dev a0") ||
        !ip("link set a0 up"))
        return 77;
    if (address() != "192.168.5.9") return 7;
    return 0;
}

TEST(LocalAddress, PrivateFirstThenFirstUpNonLoopbackIPv4Interface) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(check_in_namespace());
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "network namespaces are not available here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "step " << WEXITSTATUS(status) << " failed";
}

}  // namespace
