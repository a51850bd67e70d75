// Peer names, stream framing, and the UDP and TCP transports against small
// peers on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kestrum/session.h"
#include "loopback_socket.h"
#include "transport/message_framer.h"
#include "transport/open_transport.h"
#include "transport/peer_name.h"
#include "transport/poll_budget.h"
#include "transport/udp_transport.h"

namespace {

using namespace kestrum::transport;
using namespace std::chrono_literals;

// ---- peer names ----

struct GoodName {
    const char *text;
    Kind kind;
    bool ipv6;
    // The host as the parser should store it: without the brackets, but with a zone such as %eth0
    // kept.
    const char *host;
    uint16_t port;
};

// The table fixes the defaults as well as the syntax. A name without a transport means UDP, the
// port falls back to 161 for UDP and TCP and to 10161 for TLS and DTLS, and the transport word is
// matched whatever its case. IPv6 is chosen by the 6 in the transport word or by an IPv6 literal.
// In "udp6:::1" the first colon ends the transport word, which leaves "::1" as the host.
TEST(PeerName, ParsesEveryForm) {
    const GoodName cases[] = {
        {"localhost", Kind::udp, false, "localhost", 161},
        {"127.0.0.1:1161", Kind::udp, false, "127.0.0.1", 1161},
        {"udp:agent.example:162", Kind::udp, false, "agent.example", 162},
        {"UDP6:[::1]:1161", Kind::udp, true, "::1", 1161},
        {"udp6:localhost", Kind::udp, true, "localhost", 161},
        {"tcp:10.0.0.1", Kind::tcp, false, "10.0.0.1", 161},
        {"tcp6:[fe80::1%eth0]:99", Kind::tcp, true, "fe80::1%eth0", 99},
        {"::1", Kind::udp, true, "::1", 161},  // bare literal: taken whole
        {"fe80::1%eth0", Kind::udp, true, "fe80::1%eth0", 161},
        {"[::1]", Kind::udp, true, "::1", 161},
        {"[2001:db8::5]:65535", Kind::udp, true, "2001:db8::5", 65535},
        {"udp6:::1", Kind::udp, true, "::1", 161},
        {"udp:[::1]:5", Kind::udp, true, "::1", 5},  // a literal makes it IPv6
        {"tls:agent", Kind::tls, false, "agent", 10161},
        {"dtls:agent", Kind::dtls, false, "agent", 10161},
        {"ssh:agent:22", Kind::ssh, false, "agent", 22},
    };
    for (const GoodName &c : cases) {
        SCOPED_TRACE(c.text);
        PeerName name;
        std::string error;
        // A failed parse stops the test here, since the fields compared next would mean nothing.
        ASSERT_EQ(parse_peer_name(c.text, name, &error), 0) << error;
        EXPECT_EQ(name.kind, c.kind);
        EXPECT_EQ(name.ipv6, c.ipv6);
        EXPECT_EQ(name.host, c.host);
        EXPECT_EQ(name.port, c.port);
    }
}

struct BadName {
    const char *text;
    int code;
    const char *says;  // part of the error text
};

// The ports 0 and 65536 lie just outside the valid range, whose upper end 65535 is accepted in the
// table above. "agent:16x" and "foo:agent" have the same shape but must be blamed on different
// parts: the first on its port, the second on its transport, with an error code of its own.
TEST(PeerName, RefusesMalformedNamesWithATextThatSaysWhy) {
    const BadName cases[] = {
        {"", KESTRUM_ERR_UNKNOWN_HOST, "no host"},
        {"udp:", KESTRUM_ERR_UNKNOWN_HOST, "no host"},
        {"agent:", KESTRUM_ERR_UNKNOWN_HOST, "missing port"},
        {"agent:0", KESTRUM_ERR_UNKNOWN_HOST, "bad port '0'"},
        {"agent:65536", KESTRUM_ERR_UNKNOWN_HOST, "bad port '65536'"},
        {"agent:16x", KESTRUM_ERR_UNKNOWN_HOST, "bad port '16x'"},
        {"[::1", KESTRUM_ERR_UNKNOWN_HOST, "missing ']'"},
        {"[::1]x", KESTRUM_ERR_UNKNOWN_HOST, "after ']'"},
        {"[::1]:", KESTRUM_ERR_UNKNOWN_HOST, "missing port"},
        {"[agent]:161", KESTRUM_ERR_UNKNOWN_HOST, "bad IPv6 address"},
        {"1:2:3", KESTRUM_ERR_UNKNOWN_HOST, "malformed peer name '1:2:3'"},
        {"foo:agent", KESTRUM_ERR_BAD_TRANSPORT, "unknown transport 'foo'"},
    };
    for (const BadName &c : cases) {
        SCOPED_TRACE(c.text);
        PeerName name;
        std::string error;
        EXPECT_EQ(parse_peer_name(c.text, name, &error), c.code);
        // Searches for a fragment, so the wording around it can change without breaking the test.
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
}

// ---- framing ----

std::vector<uint8_t> sequence(size_t content_length, uint8_t fill) {
    // Builds a BER SEQUENCE. Content below 0x80 bytes takes a single length byte, so 5 bytes give
    // 30 05 and 7 bytes in total. Longer content takes 0x82 and two length bytes: 300 is 0x012C,
    // which gives 30 82 01 2C and 304 bytes in total. Two length bytes limit the content to 65535.
    const bool long_form = content_length >= 0x80;
    // The whole vector is filled first and the header then written over its front. In the short
    // form the fill therefore starts at index 2, the byte the UDP tests read to tell messages
    // apart.
    std::vector<uint8_t> m((long_form ? 4 : 2) + content_length, fill);
    m[0] = 0x30;
    if (long_form) {
        m[1] = 0x82;
        m[2] = static_cast<uint8_t>(content_length >> 8);
        m[3] = static_cast<uint8_t>(content_length);
    } else {
        m[1] = static_cast<uint8_t>(content_length);
    }
    return m;
}

// Follows the framer's two steps: ask for room, write into it, then commit the number of bytes
// written. The copy does not check the room it was given, so the framer has to return at least as
// many bytes as were asked for.
void feed(MessageFramer &framer, std::span<const uint8_t> bytes) {
    std::span<uint8_t> room = framer.room(bytes.size());
    std::copy(bytes.begin(), bytes.end(), room.begin());
    framer.commit(bytes.size());
}

TEST(MessageFramer, CutsAStreamIntoWholeMessagesHoweverItArrives) {
    std::vector<uint8_t> first = sequence(300, 0xAA);  // long-form length
    std::vector<uint8_t> second = sequence(5, 0xBB);
    std::vector<uint8_t> stream = first;
    stream.insert(stream.end(), second.begin(), second.end());

    // One byte at a time: nothing until the first message is whole.
    MessageFramer framer;
    std::vector<std::vector<uint8_t>> got;
    // Feeds 304 + 7 = 311 single bytes, so each header is also split at each possible place.
    for (uint8_t byte : stream) {
        feed(framer, std::span<const uint8_t>(&byte, 1));
        std::span<const uint8_t> message;
        // Drains the framer after each byte and copies each message out, because a span owns
        // nothing and later feeds write into the framer again.
        while (framer.next(message) == MessageFramer::Next::message)
            got.emplace_back(message.begin(), message.end());
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], first);
    EXPECT_EQ(got[1], second);

    // All at once: two messages, then a wish for more.
    MessageFramer all;
    feed(all, stream);
    std::span<const uint8_t> message;
    ASSERT_EQ(all.next(message), MessageFramer::Next::message);
    EXPECT_EQ(message.size(), first.size());
    ASSERT_EQ(all.next(message), MessageFramer::Next::message);
    EXPECT_EQ(std::vector<uint8_t>(message.begin(), message.end()), second);
    // With the buffer used up the answer is need_more, not malformed: an empty rest is a normal
    // state of a stream.
    EXPECT_EQ(all.next(message), MessageFramer::Next::need_more);
}

// Each row holds a full header, and that alone must bring the refusal. A framer that trusted the
// length would answer need_more and wait for bytes that never come. The last row announces
// 0x100001 = 1048577 content bytes, one more than 0x100000; the row before it announces
// 0x7FFFFFFF.
TEST(MessageFramer, RefusesStreamsThatAreNotSnmpMessages) {
    const std::vector<std::vector<uint8_t>> cases = {
        {0x02, 0x01, 0x00},                          // not a SEQUENCE
        {0x30, 0x80, 0x02, 0x01, 0x00, 0x00, 0x00},  // indefinite length
        {0x30, 0x85, 0x01, 0x00, 0x00, 0x00, 0x00},  // five length bytes
        {0x30, 0x84, 0x7F, 0xFF, 0xFF, 0xFF},        // absurdly long
        {0x30, 0x83, 0x10, 0x00, 0x01},              // just over the cap
    };
    for (const auto &bytes : cases) {
        MessageFramer framer;
        feed(framer, bytes);
        std::span<const uint8_t> message;
        EXPECT_EQ(framer.next(message), MessageFramer::Next::malformed) << "first byte " << int(bytes[1]);
    }
}

// ---- UDP ----

// A UDP socket on a free loopback port of its own.
struct UdpPeer {
    int fd = -1;
    uint16_t bound_port = 0;
    UdpPeer() { fd = kestrum::test::bind_loopback(SOCK_DGRAM, bound_port); }
    // The peer owns its descriptor, so it should not be copied: the copy would close the same
    // descriptor a second time.
    ~UdpPeer() { close(fd); }
    uint16_t port() const { return bound_port; }
    // The result of the send is not looked at. A datagram that was not sent shows up in the test
    // as a time-out in receive.
    void send_to(const SocketAddress &to, const std::vector<uint8_t> &bytes) const {
        sendto(fd, bytes.data(), bytes.size(), 0, to.get(), to.length);
    }
};

std::unique_ptr<Transport> open_or_fail(const std::string &peer, uint16_t local_port = 0) {
    Failure failure;
    auto t = open_transport(peer, local_port, 1s, failure);
    // Records the failure without ending the test, as a function that returns a value cannot use
    // the fatal form. Callers follow with ASSERT_TRUE before they use the pointer.
    EXPECT_TRUE(t) << failure.text;
    return t;
}

TEST(UdpTransport, TakesOnlyDatagramsFromThePeer) {
    UdpPeer agent, stranger;
    Failure failure;
    auto t = open_or_fail("udp:127.0.0.1:" + std::to_string(agent.port()));
    ASSERT_TRUE(t);
    // 30 00 is an empty SEQUENCE, the shortest whole message; its content plays no part here.
    const std::vector<uint8_t> request{0x30, 0x00};
    ASSERT_EQ(t->send(request, failure), 0) << failure.text;
    // The cast relies on the "udp:" name above having produced a UdpTransport. The local address
    // is needed because the test sockets send to it directly.
    SocketAddress ours = static_cast<UdpTransport &>(*t).local_address();

    // The stranger sends first, so a transport that did not compare the sender would hand over
    // 0x01 instead of 0x02.
    stranger.send_to(ours, sequence(1, 0x01));
    agent.send_to(ours, sequence(1, 0x02));
    std::span<const uint8_t> message;
    ASSERT_EQ(t->receive(Clock::now() + 1s, message, failure), Received::message);
    EXPECT_EQ(message[2], 0x02);

    // Strangers alone never make a message, and the wait ends on time.
    stranger.send_to(ours, sequence(1, 0x03));
    auto start = Clock::now();
    EXPECT_EQ(t->receive(Clock::now() + 200ms, message, failure), Received::timeout);
    // Checks that the stray datagram did not cut the wait short; the 10 ms below the requested 200
    // ms are slack for the clocks.
    EXPECT_GE(Clock::now() - start, 190ms);
}

// Answers that come at once, after the brief poll, or are already queued
// when the deadline has passed all reach the caller.
TEST(UdpTransport, ReceivesAnswersFastOrSlowWhateverThePolling) {
    UdpPeer agent;
    Failure failure;
    auto t = open_or_fail("udp:127.0.0.1:" + std::to_string(agent.port()));
    ASSERT_TRUE(t);
    const std::vector<uint8_t> request{0x30, 0x00};
    ASSERT_EQ(t->send(request, failure), 0) << failure.text;
    SocketAddress ours = static_cast<UdpTransport &>(*t).local_address();
    std::span<const uint8_t> message;

    for (uint8_t round = 1; round <= 3; ++round) {
        // Later than any poll: the wait must go on sleeping until it comes.
        std::thread late([&] {
            std::this_thread::sleep_for(30ms);
            agent.send_to(ours, sequence(1, round));
        });
        ASSERT_EQ(t->receive(Clock::now() + 2s, message, failure), Received::message) << failure.text;
        EXPECT_EQ(message[2], round);
        // Joined before the round ends, because the thread reads round and agent by reference.
        late.join();
    }

    // Sent before receive is called, so the answer is normally waiting in the socket already.
    agent.send_to(ours, sequence(1, 0x10));
    ASSERT_EQ(t->receive(Clock::now() + 2s, message, failure), Received::message) << failure.text;
    EXPECT_EQ(message[2], 0x10);

    agent.send_to(ours, sequence(1, 0x11));
    std::this_thread::sleep_for(10ms);
    // The deadline passed 1 ms ago, yet the datagram queued during the sleep must still be
    // delivered. Receive therefore has to look at the socket at least once before it reports a
    // time-out.
    ASSERT_EQ(t->receive(Clock::now() - 1ms, message, failure), Received::message) << failure.text;
    EXPECT_EQ(message[2], 0x11);
    EXPECT_EQ(t->receive(Clock::now() + 20ms, message, failure), Received::timeout);
}

TEST(PollBudget, PollsWhileAnswersComeFastAndOnlyThen) {
    using namespace std::chrono_literals;
    // A new session does not poll; for an agent half a millisecond away
    // and more it never does.
    for (std::chrono::microseconds distance : {500us, 5000us}) {
        PollBudget budget;
        // Adds up the yes answers: one before any wait is known and one after each of the 20
        // waits. A single yes in those 21 would make the sum non-zero.
        int polled = budget.take();
        for (int i = 0; i < 20; ++i) {
            budget.waited(distance);
            polled += budget.take();
        }
        EXPECT_EQ(polled, 0) << distance.count();
    }
    // A near agent: polling from the first answer on, off once the agent
    // has gone far, back within a few answers once it is near again.
    PollBudget budget;
    budget.waited(20us);
    EXPECT_TRUE(budget.take());
    // Twenty waits of 5 ms must be enough to turn polling off, and thirty of 20 us enough to turn
    // it on again. The state is looked at only after each run, so the exact switching point is
    // left open.
    for (int i = 0; i < 20; ++i) budget.waited(5ms);
    EXPECT_FALSE(budget.take());
    for (int i = 0; i < 30; ++i) budget.waited(20us);
    EXPECT_TRUE(budget.take());
    // A run of slow answers and wake-ups from a near agent keeps it on.
    for (int i = 0; i < 100; ++i) budget.waited(i % 4 == 0 ? 400us : 60us);
    EXPECT_TRUE(budget.take());
}

TEST(UdpTransport, BindsTheLocalPortAndReportsAPortInUse) {
    UdpPeer agent, occupant;
    Failure failure;
    // The occupant still holds its port, so binding to it must fail. The failure has to carry the
    // library code, the system errno and the port number in its text.
    auto t = open_transport("127.0.0.1:" + std::to_string(agent.port()), occupant.port(), 1s, failure);
    EXPECT_FALSE(t);
    EXPECT_EQ(failure.library_error, KESTRUM_ERR_BAD_LOCAL_PORT);
    EXPECT_EQ(failure.system_errno, EADDRINUSE);
    EXPECT_NE(failure.text.find(std::to_string(occupant.port())), std::string::npos) << failure.text;

    // The temporary peer lives until the end of this statement, and its destructor closes the
    // socket. The number is therefore one the system has just handed out and that can be bound
    // again.
    uint16_t free_port = UdpPeer().port();  // closed again: free
    auto bound = open_or_fail("127.0.0.1:" + std::to_string(agent.port()), free_port);
    ASSERT_TRUE(bound);
    SocketAddress local = static_cast<UdpTransport &>(*bound).local_address();
    // The address is read as sockaddr_in because the peer is an IPv4 literal. The port is stored
    // in network byte order, hence ntohs.
    EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in &>(local.storage).sin_port), free_port);
}

TEST(OpenTransport, NamesWhatCannotBeOpened) {
    struct Case {
        std::string peer;
        int code;
        std::string says;
    };
    // A 64-letter label cannot be put into a DNS query, so the lookup fails
    // without any traffic leaving the machine.
    const std::string unresolvable = std::string(64, 'x') + ".invalid";
    const Case cases[] = {
        {unresolvable, KESTRUM_ERR_UNKNOWN_HOST, "unknown host '" + unresolvable + "'"},
        {"tls:127.0.0.1", KESTRUM_ERR_BAD_TRANSPORT, "transport 'tls' is opened by a tunneled session"},
        {"dtls:127.0.0.1", KESTRUM_ERR_BAD_TRANSPORT, "transport 'dtls' is opened by a tunneled session"},
        {"ssh:127.0.0.1", KESTRUM_ERR_BAD_TRANSPORT, "transport 'ssh' is opened by a tunneled session"},
        {"udp6:127.0.0.1", KESTRUM_ERR_UNKNOWN_HOST, "unknown host '127.0.0.1'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.peer);
        // A new Failure for each case, so that a code or text left by the previous one cannot
        // satisfy the checks.
        Failure failure;
        EXPECT_FALSE(open_transport(c.peer, 0, 1s, failure));
        EXPECT_EQ(failure.library_error, c.code);
        EXPECT_NE(failure.text.find(c.says), std::string::npos) << failure.text;
    }
}

// ---- TCP ----

// A TCP listener on loopback whose one connection runs a script.
class TcpPeer {
public:
    // Listens before the thread starts, so a client can connect as soon as the constructor
    // returns, even before accept is reached. The thread starts in the constructor's body, when
    // the members it uses already exist. Connections are served one after another: the next is
    // accepted only when the script for the last has returned.
    explicit TcpPeer(std::function<void(int)> script) {
        listener_ = kestrum::test::bind_loopback(SOCK_STREAM, port_);
        listen(listener_, 4);
        thread_ = std::thread([this, script] {
            while (true) {
                int conn = accept(listener_, nullptr, nullptr);
                // This is how the thread ends: the destructor shuts the listener down and accept
                // then fails.
                if (conn < 0) return;
                // Counted before the script runs, so a client that has received an answer also
                // sees its connection in the count.
                ++connections;
                script(conn);
                close(conn);
            }
        });
    }
    ~TcpPeer() {
        // Shutting down comes first because closing a descriptor does not reliably wake a thread
        // blocked in accept on it. The join then waits for a script that is still running, so
        // whatever the script refers to must outlive the peer.
        shutdown(listener_, SHUT_RDWR);
        close(listener_);
        thread_.join();
    }
    std::string peer() const { return "tcp:127.0.0.1:" + std::to_string(port_); }
    std::atomic<int> connections{0};

private:
    int listener_;
    uint16_t port_;
    std::thread thread_;
};

bool read_n(int fd, size_t n, std::vector<uint8_t> &out) {
    out.resize(n);
    size_t got = 0;
    while (got < n) {
        // A stream may deliver fewer bytes than asked for, so reading goes on at the offset
        // reached. Zero means the other side closed and a negative value an error; both give
        // false, and then only the first got bytes of out came from the socket.
        ssize_t r = recv(fd, out.data() + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

TEST(TcpTransport, FramesAnswersSplitOrJoinedAndReconnectsAfterThePeerCloses) {
    // With their headers a takes 204 bytes and b 5. Both are declared before the peer, whose
    // script uses them by reference until its destructor has joined the thread.
    const std::vector<uint8_t> a = sequence(200, 0xA1), b = sequence(3, 0xB2);
    TcpPeer peer([&](int conn) {
        std::vector<uint8_t> request;
        if (!read_n(conn, 2, request)) return;
        // The answer in two pieces with a pause between, the second piece
        // carrying the start of a further message.
        std::vector<uint8_t> joined = a;
        joined.insert(joined.end(), b.begin(), b.end());
        // The first piece ends inside a, after 50 of its 204 bytes. The second carries the other
        // 154 bytes of a and the 5 of b, 159 together, so one read may bring the end of one
        // message and the whole of the next.
        send(conn, joined.data(), 50, 0);
        std::this_thread::sleep_for(50ms);
        send(conn, joined.data() + 50, joined.size() - 50, 0);
        // Then the peer closes the connection.
    });
    Failure failure;
    auto t = open_or_fail(peer.peer());
    ASSERT_TRUE(t);
    EXPECT_EQ(t->style(), Style::stream);
    const std::vector<uint8_t> request{0x30, 0x00};
    ASSERT_EQ(t->send(request, failure), 0) << failure.text;
    std::span<const uint8_t> message;
    ASSERT_EQ(t->receive(Clock::now() + 2s, message, failure), Received::message) << failure.text;
    EXPECT_EQ(std::vector<uint8_t>(message.begin(), message.end()), a);
    // The bytes of b may have been read along with the end of a, so the transport has to keep what
    // is left over and hand it out here.
    ASSERT_EQ(t->receive(Clock::now() + 2s, message, failure), Received::message) << failure.text;
    EXPECT_EQ(std::vector<uint8_t>(message.begin(), message.end()), b);
    // The close is reported only after both messages have been delivered: data that came before
    // the end of the stream is not lost.
    EXPECT_EQ(t->receive(Clock::now() + 2s, message, failure), Received::failed);
    EXPECT_EQ(failure.library_error, KESTRUM_ERR_RECEIVE);
    EXPECT_NE(failure.text.find("closed the connection"), std::string::npos) << failure.text;

    // The next request opens a new connection.
    ASSERT_EQ(t->send(request, failure), 0) << failure.text;
    ASSERT_EQ(t->receive(Clock::now() + 2s, message, failure), Received::message) << failure.text;
    EXPECT_EQ(peer.connections, 2);
}

TEST(TcpTransport, GivesUpOnAStreamThatIsNotSnmp) {
    TcpPeer peer([](int conn) {
        std::vector<uint8_t> request;
        read_n(conn, 2, request);
        const char junk[] = "HTTP/1.1 400 Bad Request\r\n\r\n";
        // The text starts with 'H', 0x48, and not with the 0x30 of a SEQUENCE, so the framing
        // fails on the first byte. The size is reduced by one to leave out the terminating zero.
        send(conn, junk, sizeof junk - 1, 0);
        // Holds the connection open for a while, so that the failure comes from the framing and
        // not from the peer closing.
        std::this_thread::sleep_for(200ms);
    });
    Failure failure;
    auto t = open_or_fail(peer.peer());
    ASSERT_TRUE(t);
    ASSERT_EQ(t->send(std::vector<uint8_t>{0x30, 0x00}, failure), 0);
    std::span<const uint8_t> message;
    EXPECT_EQ(t->receive(Clock::now() + 2s, message, failure), Received::failed);
    EXPECT_NE(failure.text.find("well-framed"), std::string::npos) << failure.text;
}

TEST(TcpTransport, ReportsARefusedConnection) {
    uint16_t closed_port;
    {
        TcpPeer gone([](int) {});
        closed_port = static_cast<uint16_t>(std::stoi(gone.peer().substr(gone.peer().rfind(':') + 1)));
    }
    Failure failure;
    EXPECT_FALSE(open_transport("tcp:127.0.0.1:" + std::to_string(closed_port), 0, 1s, failure));
    EXPECT_EQ(failure.library_error, KESTRUM_ERR_CONNECT);
    EXPECT_EQ(failure.system_errno, ECONNREFUSED);
    EXPECT_NE(failure.text.find("cannot connect to tcp:127.0.0.1:"), std::string::npos) << failure.text;
}

// ---- the interrupt check ----

std::atomic<bool> stop_waits{false};
// The check is installed as a plain function without an argument for state, so its switches and
// its counter are globals. They are atomic because another thread sets the stop flag while a wait
// is running.
std::atomic<int> checks_made{0};
std::atomic<bool> not_watched{false};
int count_and_stop() {
    ++checks_made;
    // Comes before the stop flag, so an unwatched thread gets this answer whatever the flag says.
    if (not_watched) return KESTRUM_INTERRUPT_NOT_WATCHED;
    return stop_waits.load() ? KESTRUM_INTERRUPT_STOP : KESTRUM_INTERRUPT_GO_ON;
}

TEST(InterruptCheck, WakesWaitsInSlicesAndStopsThemOverUdpAndTcp) {
    UdpPeer silent_udp;
    TcpPeer silent_tcp([](int conn) {
        std::vector<uint8_t> request;
        read_n(conn, 2, request);
        // Keeps the connection open and silent longer than the three waits need together: 500 +
        // 500 + about 100 ms is 1.1 s. If the peer closed earlier, receive would report a failure
        // in place of the time-out or the interruption.
        std::this_thread::sleep_for(1500ms);
    });
    kestrum_set_interrupt_check(count_and_stop);
    for (const std::string &peer :
         {"udp:127.0.0.1:" + std::to_string(silent_udp.port()), silent_tcp.peer()}) {
        SCOPED_TRACE(peer);
        Failure failure;
        auto t = open_or_fail(peer);
        ASSERT_TRUE(t);
        ASSERT_EQ(t->send(std::vector<uint8_t>{0x30, 0x00}, failure), 0) << failure.text;
        std::span<const uint8_t> message;

        // Left alone, a wait sleeps between its checks and ends at its deadline.
        stop_waits = false;
        checks_made = 0;
        EXPECT_EQ(t->receive(Clock::now() + 500ms, message, failure), Received::timeout);
        EXPECT_GE(checks_made.load(), 2);
        // The upper bound catches a wait that spins: 40 checks in 500 ms means at least 12.5 ms
        // between them on average. The lower bound of 2 shows that the wait really is cut into
        // slices.
        EXPECT_LE(checks_made.load(), 40);

        // A thread that is not watched is asked once, then sleeps on.
        not_watched = true;
        checks_made = 0;
        EXPECT_EQ(t->receive(Clock::now() + 500ms, message, failure), Received::timeout);
        EXPECT_LE(checks_made.load(), 3);  // the first slice, and maybe the end of the receive and its poll
        not_watched = false;

        // Asked to stop, it stops long before its deadline.
        std::thread asker([] {
            std::this_thread::sleep_for(100ms);
            stop_waits = true;
        });
        auto start = Clock::now();
        EXPECT_EQ(t->receive(Clock::now() + 10s, message, failure), Received::interrupted);
        // The flag is set after about 100 ms and the deadline is 10 s away. The limit of 5 s tells
        // the two apart with plenty of room for a slow machine.
        EXPECT_LT(Clock::now() - start, 5s);
        // Joined before the next pass clears the flag; otherwise a late store could stop that
        // pass's first wait.
        asker.join();
    }
    // Removes the check again, since it applies to the library and not to one transport, and later
    // tests would otherwise call it too.
    kestrum_set_interrupt_check(nullptr);
}

}  // namespace
