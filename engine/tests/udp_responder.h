// A scripted SNMP agent for tests: a UDP socket on loopback served by a
// thread that decodes each request and lets the test decide what to send
// back (right answers, wrong ones, answers from another port, nothing).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "loopback_socket.h"
#include "message/community.h"

namespace kestrum::test {

class UdpResponder {
public:
    // One request as it arrived.
    struct Request {
        sockaddr_storage from{};
        socklen_t from_length = 0;
        long version = 0;
        std::string community;
        kestrum_pdu *pdu = nullptr;  // owned by the responder; freed after the script returns
        std::vector<uint8_t> wire;
    };
    using Script = std::function<void(UdpResponder &, const Request &)>;

    explicit UdpResponder(Script script, bool ipv6 = false) : script_(std::move(script)), ipv6_(ipv6) {
        fd_ = bind_loopback(SOCK_DGRAM, port_, ipv6_);
        uint16_t other_port;
        other_fd_ = bind_loopback(SOCK_DGRAM, other_port, ipv6_);
        thread_ = std::thread([this] { serve(); });
    }
    ~UdpResponder() {
        stopping_ = true;
        thread_.join();
        close(fd_);
        close(other_fd_);
    }
    UdpResponder(const UdpResponder &) = delete;
    UdpResponder &operator=(const UdpResponder &) = delete;

    uint16_t port() const { return port_; }
    std::string peer() const {
        return ipv6_ ? "udp6:[::1]:" + std::to_string(port()) : "udp:127.0.0.1:" + std::to_string(port());
    }
    int requests() const { return requests_; }
    // Request ids of every request seen, in order.
    std::vector<int32_t> request_ids() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return ids_;
    }

    // Sends raw bytes to the requester, from the agent's port or from another one.
    void send_raw(const Request &to, const std::vector<uint8_t> &bytes, bool from_other_port = false) {
        sendto(from_other_port ? other_fd_ : fd_, bytes.data(), bytes.size(), 0,
               reinterpret_cast<const sockaddr *>(&to.from), to.from_length);
    }

    // The encoding of an answer to the request: the same variables, each
    // with the text "value of <oid>"; command, id, version and community
    // may be changed to make wrong answers.
    static std::vector<uint8_t> answer(const Request &request, int command = KESTRUM_PDU_RESPONSE,
                                       int32_t id_offset = 0, const char *community = nullptr,
                                       long version = -1) {
        PduPtr pdu(snmp_pdu_create(command));
        pdu->request_id = request.pdu->request_id + id_offset;
        for (const kestrum_variable *v : variables(request.pdu)) {
            std::string text = "value of " + oid_text(v->name, v->name_length);
            add_string_var(pdu.get(), oid_text(v->name, v->name_length), text);
        }
        std::string c = community ? community : request.community;
        std::vector<uint8_t> wire;
        kestrum::message::encode_community_message(
            version < 0 ? request.version : version,
            std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(c.data()), c.size()), *pdu, wire);
        return wire;
    }

    void reply(const Request &request) { send_raw(request, answer(request)); }

    static Script answer_all() {
        return [](UdpResponder &r, const Request &request) { r.reply(request); };
    }

private:
    void serve() {
        std::vector<uint8_t> buffer(65535);
        while (!stopping_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            Request request;
            request.from_length = sizeof request.from;
            ssize_t n = recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr *>(&request.from), &request.from_length);
            if (n <= 0) continue;
            request.wire.assign(buffer.begin(), buffer.begin() + n);
            kestrum::message::CommunityMessage message;
            if (kestrum::message::decode_community_message(request.wire, message) != 0) continue;
            request.version = message.version;
            request.community.assign(message.community.begin(), message.community.end());
            request.pdu = message.pdu;
            ++requests_;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ids_.push_back(request.pdu->request_id);
            }
            script_(*this, request);
            snmp_free_pdu(request.pdu);
        }
    }

    Script script_;
    bool ipv6_;
    int fd_ = -1;
    int other_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> requests_{0};
    mutable std::mutex mutex_;
    std::vector<int32_t> ids_;
    std::thread thread_;
};

}  // namespace kestrum::test
