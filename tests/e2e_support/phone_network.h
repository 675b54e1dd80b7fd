// The phone's network for multi-process tests: a namespace made by the test, holding the phone's
// private address, and a veth end with the computer's address in the root namespace.
#pragma once

#include <unistd.h>

#include <string>

#include "e2e_support/e2e_process.h"

namespace plimo::e2e {

// The namespace, the veth pair and the addresses; all removed again however the test ends.
class PhoneNetwork {
public:
    PhoneNetwork() {
        int n = getpid() % 250 + 1;
        ns = "plimo-e2e-" + std::to_string(getpid());
        outside = "pe" + std::to_string(getpid()) + "a";
        inside = "pe" + std::to_string(getpid()) + "b";
        // A /30 of its own per run, so that runs side by side never share an address.
        std::string net = "10.231." + std::to_string(n) + ".";
        local_address = net + "1";
        phone_address = net + "2";
        ready = ok("ip netns add " + ns) &&
                ok("ip link add " + outside + " type veth peer name " + inside) &&
                ok("ip link set " + inside + " netns " + ns) &&
                ok("ip addr add " + local_address + "/30 dev " + outside) &&
                ok("ip link set " + outside + " up") &&
                ok("ip netns exec " + ns + " ip addr add " + phone_address + "/30 dev " + inside) &&
                ok("ip netns exec " + ns + " ip link set " + inside + " up") &&
                ok("ip netns exec " + ns + " ip link set lo up");
    }
    ~PhoneNetwork() {
        ok("ip netns del " + ns);
        ok("ip link del " + outside);
    }
    std::string ns, outside, inside, local_address, phone_address;
    bool ready = false;
};

}  // namespace plimo::e2e
