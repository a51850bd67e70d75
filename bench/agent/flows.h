// Managers with a worker of their own.
//
// The kernel spreads datagrams over the workers' shared sockets by a hash of
// the addresses and ports, so two managers can land on the same worker and
// wait for each other: a few walks at once would then measure the agent.
// Instead, the worker that answers a manager's second request from the same
// port opens a socket on that port connected to the manager (the kernel
// hands a connected socket its peer's datagrams ahead of the shared ones)
// and starts a thread that serves the manager through it until it has been
// quiet for a while. A manager that opens a socket per request never gets
// one, and never waits while one is set up.
#pragma once

#include <sys/socket.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>
#include <string>

namespace bench::agent {

class FlowTable {
public:
    explicit FlowTable(size_t limit) : limit_(limit) {}

    // Whether this manager should get a worker of its own now: it has none
    // yet and there is room for one. A claim is given back with release().
    bool claim(const sockaddr *peer, socklen_t length);
    void release(const sockaddr *peer, socklen_t length);

    // Returns once every claim has been given back.
    void wait_until_empty();

private:
    static std::string key(const sockaddr *peer, socklen_t length);

    std::mutex mutex_;
    std::condition_variable emptied_;
    std::set<std::string> peers_;
    const size_t limit_;
};

}  // namespace bench::agent
