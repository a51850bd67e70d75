#include "session/session.h"

#include <random>

#include "message/community_processor.h"
#include "security/tsm/processor.h"
#include "security/usm/processor.h"
#include "session/transport_config.h"
#include "session/tunnel.h"
#include "transport/open_transport.h"
#include "transport/peer_name.h"
#include "transport/wait.h"

namespace kestrum::session {

namespace {

using transport::Failure;

Failure failure_of(int code, std::string text) { return {code, 0, std::move(text)}; }

ExchangeLimits limits_of(const kestrum_session_record &record) {
    ExchangeLimits limits;
    limits.retries = record.retries < 0 ? KESTRUM_DEFAULT_RETRIES : record.retries;
    long timeout_us = record.timeout < 0 ? KESTRUM_DEFAULT_TIMEOUT_US : record.timeout;
    limits.timeout = std::chrono::microseconds(timeout_us);
    return limits;
}

// The processor for the record's version; null with failure filled in.
std::unique_ptr<MessageProcessor> make_processor(const kestrum_session_record &record, Failure &failure) {
    if (record.version == KESTRUM_VERSION_1 || record.version == KESTRUM_VERSION_2C) {
        if (record.community == nullptr && record.community_length > 0) {
            failure = failure_of(KESTRUM_ERR_GENERIC, "the community has a length but no bytes");
            return nullptr;
        }
        std::span<const uint8_t> community(record.community, record.community ? record.community_length : 0);
        return std::make_unique<message::CommunityProcessor>(record.version, community);
    }
    int code = 0;
    if (record.security_model == KESTRUM_SEC_MODEL_TSM) {
        std::string error;
        std::unique_ptr<MessageProcessor> processor = tsm::make_tsm_processor(record, &code, &error);
        if (!processor) failure = failure_of(code, std::move(error));
        return processor;
    }
    std::unique_ptr<MessageProcessor> processor = usm::make_usm_processor(record, &code);
    if (!processor) {
        if (code == 0) code = KESTRUM_ERR_GENERIC;
        failure = failure_of(code, std::string("cannot set up SNMPv3: ") + snmp_api_errstring(code));
    }
    return processor;
}

// A random 32-bit number from this thread's generator, SplitMix64 seeded from
// the system once per thread: constructing a std::random_device for every
// session cost a quarter of opening one.
uint32_t random_start() {
    thread_local uint64_t state = [] {
        std::random_device random;
        return (static_cast<uint64_t>(random()) << 32) ^ random();
    }();
    uint64_t x = (state += 0x9e3779b97f4a7c15ull);
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return static_cast<uint32_t>((x ^ (x >> 31)) >> 32);
}

}  // namespace

std::shared_ptr<Session> Session::open(const kestrum_session_record &record, Failure &failure) {
    if (record.version != KESTRUM_VERSION_1 && record.version != KESTRUM_VERSION_2C &&
        record.version != KESTRUM_VERSION_3) {
        failure = failure_of(KESTRUM_ERR_BAD_VERSION, "unsupported SNMP version code " +
                                                          std::to_string(record.version) +
                                                          " (0 is SNMPv1, 1 SNMPv2c, 3 SNMPv3)");
        return nullptr;
    }
    if (record.peer_name == nullptr || record.peer_name[0] == '\0') {
        failure = failure_of(KESTRUM_ERR_UNKNOWN_HOST, "no peer name given");
        return nullptr;
    }
    // Cheap checks first: the name's form and the security settings, before
    // any name is resolved or connection made.
    transport::PeerName name;
    std::string error;
    if (int code = transport::parse_peer_name(record.peer_name, name, &error); code != 0) {
        failure = failure_of(code, std::move(error));
        return nullptr;
    }
    const bool tunnel = is_tunnel(name.kind);
    const bool tsm = record.version == KESTRUM_VERSION_3 && record.security_model == KESTRUM_SEC_MODEL_TSM;
    if (tunnel != tsm) {
        failure = tunnel
                      ? failure_of(KESTRUM_ERR_UNKNOWN_SEC_MODEL,
                                   "transport '" + std::string(transport::kind_name(name.kind, name.ipv6)) +
                                       "' carries SNMPv3 under the Transport Security Model only")
                      : failure_of(KESTRUM_ERR_UNKNOWN_SEC_MODEL,
                                   "the Transport Security Model needs a tls, dtls or ssh transport");
        return nullptr;
    }

    std::shared_ptr<Session> session(new Session);
    session->version_ = record.version;
    session->limits_ = limits_of(record);
    session->processor_ = make_processor(record, failure);
    if (!session->processor_) return nullptr;

    // Connecting a stream may take as long as the whole exchange may.
    auto io_timeout = session->limits_.timeout * (session->limits_.retries + 1);
    session->transport_ = tunnel ? open_tunnel(record, name, io_timeout, failure)
                                 : transport::open_transport(name, record.local_port, io_timeout, failure);
    if (!session->transport_) return nullptr;
    // Through a tunnel the agent's context engine ID is learnt at once: the
    // open then also tells whether the agent takes our identity.
    if (tunnel && run_discovery(*session->transport_, *session->processor_, session->limits_, session->wire_,
                                failure) != exchange_answered) {
        return nullptr;
    }

    session->transport_config_ = copy_transport_config(record.transport_config);
    session->wire_.reserve(1500);
    // A random start makes a late answer to a closed session's request
    // unlikely to match a new session's first request.
    session->request_counter_ = random_start();
    return session;
}

int32_t Session::next_request_id() {
    // Positive 31-bit ids: some agents mishandle negative ones. 0 means
    // "unassigned" in a PDU, so it is skipped.
    uint32_t id;
    do {
        id = ++request_counter_ & 0x7fffffffu;
    } while (id == 0);
    return static_cast<int32_t>(id);
}

namespace {

// The session whose exchange is running overlapped work in this thread.
thread_local const Session *session_in_work = nullptr;

// Its address tells this thread from the others.
thread_local const char this_thread_marker = 0;

struct OverlappedWork {
    const Session *session;
    WaitWork &work;

    static void run(void *self) {
        auto *overlapped = static_cast<OverlappedWork *>(self);
        const Session *outer = session_in_work;
        session_in_work = overlapped->session;
        overlapped->work.run_once();
        session_in_work = outer;
    }
};

}  // namespace

int Session::synch_response(kestrum_pdu &request, kestrum_pdu **response, WaitWork &work) {
    *response = nullptr;
    if (session_in_work == this) {
        record_error(failure_of(KESTRUM_ERR_GENERIC,
                                "a request on this session was made while one of its own was waiting for its "
                                "answer"));
        return exchange_failed;
    }
    if (driver_thread_.load(std::memory_order_relaxed) == &this_thread_marker) {
        record_error(failure_of(KESTRUM_ERR_GENERIC,
                                "a request on this session was made while a gather in the same thread holds "
                                "the session"));
        return exchange_failed;
    }
    std::unique_lock<std::timed_mutex> lock(exchange_mutex_, std::defer_lock);
    if (!take_turn(lock)) {
        record_error(transport::interrupted_failure());
        return exchange_failed;
    }
    prepare_request(request);
    Failure failure;
    OverlappedWork overlapped{this, work};
    WaitWork marked = work.run ? WaitWork{OverlappedWork::run, &overlapped} : WaitWork{};
    int result = run_exchange(*transport_, *processor_, request, limits_, wire_, response, failure, marked);
    record_error(result == exchange_answered ? Failure{} : failure);
    return result;
}

void Session::prepare_request(kestrum_pdu &request) {
    request.version = version_;
    if (request.request_id == 0) request.request_id = next_request_id();
}

bool Session::try_acquire() {
    if (!exchange_mutex_.try_lock()) return false;
    driver_thread_.store(&this_thread_marker, std::memory_order_relaxed);
    return true;
}

void Session::release() {
    driver_thread_.store(nullptr, std::memory_order_relaxed);
    exchange_mutex_.unlock();
}

std::unique_ptr<Exchange> Session::begin_exchange(kestrum_pdu &request) {
    prepare_request(request);
    return std::make_unique<Exchange>(*transport_, *processor_, request, limits_, wire_);
}

void Session::end_exchange(const Exchange &exchange) {
    record_error(exchange.state() == Exchange::State::answered ? Failure{} : exchange.failure());
}

bool Session::take_turn(std::unique_lock<std::timed_mutex> &lock) {
    if (lock.try_lock()) return true;
    // Another thread's exchange may last its whole time-out and every
    // retry: the wait for it is a wait like any other.
    transport::InterruptWatch watch;
    for (;;) {
        const auto now = transport::Clock::now();
        const auto slice = watch.next_wake(now + std::chrono::hours(24)) - now;
        // Timed on the system clock: waits on the steady clock take the
        // mutex through a call that ThreadSanitizer does not see, and it
        // then reports races that are none. A step of the system clock only
        // stretches or shortens one slice.
        if (lock.try_lock_until(std::chrono::system_clock::now() + slice)) return true;
        if (watch.stop_requested()) return false;
    }
}

void Session::record_error(const Failure &failure) {
    std::lock_guard<std::mutex> lock(error_mutex_);
    error_.system_errno = failure.system_errno;
    error_.library_errno = failure.library_error;
    error_.text = failure.text;
}

ErrorRecord Session::last_error() const {
    std::lock_guard<std::mutex> lock(error_mutex_);
    return error_;
}

int Session::last_library_errno() const {
    std::lock_guard<std::mutex> lock(error_mutex_);
    return error_.library_errno;
}

}  // namespace kestrum::session
