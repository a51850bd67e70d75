// Sockets on free ports of the loopback address, for the peers the tests
// start themselves.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace kestrum::test {

// A socket of type (SOCK_DGRAM or SOCK_STREAM) bound to a port the system
// picks on 127.0.0.1, or on ::1 when ipv6; port is set to that port.
inline int bind_loopback(int type, uint16_t &port, bool ipv6 = false) {
    sockaddr_storage address{};
    auto &v4 = reinterpret_cast<sockaddr_in &>(address);
    auto &v6 = reinterpret_cast<sockaddr_in6 &>(address);
    socklen_t length;
    if (ipv6) {
        v6.sin6_family = AF_INET6;
        v6.sin6_addr = in6addr_loopback;
        length = sizeof v6;
    } else {
        v4.sin_family = AF_INET;
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof v4;
    }
    int fd = socket(address.ss_family, type, 0);
    bind(fd, reinterpret_cast<sockaddr *>(&address), length);
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    port = ntohs(ipv6 ? v6.sin6_port : v4.sin_port);
    return fd;
}

}  // namespace kestrum::test
