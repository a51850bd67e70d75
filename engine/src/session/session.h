// One open session: its transport, its message processor, its settings and
// its last error.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kestrum/session.h"
#include "message/message_processor.h"
#include "session/exchange.h"
#include "transport/transport.h"

namespace kestrum::session {

// The session's last error as snmp_sess_error reports it.
struct ErrorRecord {
    int system_errno = 0;
    int library_errno = 0;
    std::string text;
};

class Session {
public:
    // Opens a session from the record, copying what it keeps. Null with
    // failure filled in when the record cannot work or the peer cannot be
    // reached.
    static std::shared_ptr<Session> open(const kestrum_session_record &record, transport::Failure &failure);

    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // One request, answered or not (see snmp_sess_synch_response). Threads
    // sharing the session take turns here.
    // work, when given, overlaps the round trip (see WaitWork); it is left
    // armed when no request went out. A request on this session made from
    // inside it fails instead of waiting forever for the exchange it
    // interrupts.
    int synch_response(kestrum_pdu &request, kestrum_pdu **response, WaitWork &work);

    // An exchange driven by a loop other than synch_response's (the gather
    // driver). try_acquire takes the session's exchange lock without
    // waiting: false while another thread's exchange runs. While it is held,
    // begin_exchange sets up the exchange of one request and end_exchange
    // records how it ended, as synch_response does; release gives the lock
    // back. While the driver holds the session, a synchronous request made
    // by the driver's own thread (from a step) fails at once instead of
    // waiting for the lock that thread holds.
    bool try_acquire();
    void release();
    std::unique_ptr<Exchange> begin_exchange(kestrum_pdu &request);
    void end_exchange(const Exchange &exchange);
    transport::Transport &transport() { return *transport_; }

    ErrorRecord last_error() const;
    int last_library_errno() const;

    long version() const { return version_; }
    const ExchangeLimits &limits() const { return limits_; }
    // Copies of the record's transport configuration entries, in order.
    const std::vector<std::pair<std::string, std::string>> &transport_config() const {
        return transport_config_;
    }

private:
    Session() = default;
    int32_t next_request_id();
    void prepare_request(kestrum_pdu &request);
    // Takes the exchange lock once other threads' exchanges on this session
    // are over; false when the interrupt check stopped the wait for them.
    bool take_turn(std::unique_lock<std::timed_mutex> &lock);
    void record_error(const transport::Failure &failure);

    std::timed_mutex exchange_mutex_;  // one exchange at a time
    // The thread whose gather driver holds the exchange lock (a marker of
    // that thread's), or null.
    std::atomic<const void *> driver_thread_{nullptr};
    long version_ = KESTRUM_VERSION_2C;
    ExchangeLimits limits_;
    std::unique_ptr<transport::Transport> transport_;
    std::unique_ptr<MessageProcessor> processor_;
    std::vector<uint8_t> wire_;  // the send buffer, reused by every request
    uint32_t request_counter_ = 0;
    std::vector<std::pair<std::string, std::string>> transport_config_;

    // Separate from the exchange lock so that reading the error never waits
    // for another thread's exchange.
    mutable std::mutex error_mutex_;
    ErrorRecord error_;
};

}  // namespace kestrum::session
