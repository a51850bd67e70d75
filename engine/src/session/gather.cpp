// The gather driver: many sessions' exchanges run from one loop in the
// caller's thread, over one epoll set.
//
// Each session's jobs form a lane, run one after another in the order
// given; at most `concurrency` lanes hold their session at a time. An
// exchange is the same state machine the synchronous call drives: the loop
// feeds it what its socket delivers and tells it when its try runs out.
#include "kestrum/gather.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <queue>
#include <unordered_map>
#include <vector>

#include "kestrum/session.h"
#include "session/registry.h"
#include "session/session.h"
#include "transport/wait.h"

namespace {

using kestrum::session::Exchange;
using kestrum::session::Registry;
using kestrum::session::Session;
using kestrum::transport::Clock;
using kestrum::transport::Failure;
using kestrum::transport::Received;

// The longest single wait: the loop wakes at least this often to look for
// an interrupt, and to try again for sessions another thread holds.
constexpr auto longest_wait = std::chrono::milliseconds(50);
constexpr auto busy_session_wait = std::chrono::milliseconds(1);
constexpr int events_per_wait = 256;

struct Lane {
    std::shared_ptr<Session> session;
    std::vector<size_t> jobs;  // in the order given
    size_t next_job = 0;
    size_t job = 0;                  // the job running
    kestrum_pdu *request = nullptr;  // its request in flight, owned
    std::unique_ptr<Exchange> exchange;
    bool holds_session = false;
    int watched_fd = -1;
    Clock::time_point queued_deadline{};
    uint64_t generation = 0;  // tells current deadline entries from stale ones
};

struct Deadline {
    Clock::time_point at;
    size_t lane;
    uint64_t generation;
    bool operator>(const Deadline &other) const { return at > other.at; }
};

class Driver {
public:
    Driver(kestrum_gather_job *jobs, size_t count, size_t concurrency, kestrum_gather_step step,
           void *context)
        : jobs_(jobs),
          count_(count),
          concurrency_(concurrency == 0 ? count : concurrency),
          step_(step),
          context_(context) {}

    ~Driver() {
        for (Lane &lane : lanes_) {
            lane.exchange.reset();
            snmp_free_pdu(lane.request);
            if (lane.holds_session) lane.session->release();
        }
        for (size_t i = 0; i < count_; ++i) {
            snmp_free_pdu(jobs_[i].request);
            jobs_[i].request = nullptr;
        }
        if (epoll_fd_ >= 0) ::close(epoll_fd_);
    }

    int run() {
        epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (epoll_fd_ < 0) return KESTRUM_ERR_NO_SOCKET;
        make_lanes();
        std::vector<epoll_event> events(events_per_wait);
        // Ctrl-C: the engine's interrupt check, made as often as every other
        // wait makes it, and at once when a signal cuts the wait short.
        kestrum::transport::InterruptWatch watch;
        Clock::time_point next_check = Clock::now() + kestrum::transport::interrupt_check_interval;
        while (lanes_done_ < lanes_.size()) {
            bool someone_busy = start_lanes();
            if (stopped_) return KESTRUM_GATHER_STOPPED;
            if (lanes_done_ == lanes_.size()) break;

            Clock::time_point now = Clock::now();
            Clock::duration wait = someone_busy ? Clock::duration(busy_session_wait) : longest_wait;
            drop_stale_deadlines();
            if (!deadlines_.empty())
                wait = std::min(wait, std::max<Clock::duration>(deadlines_.top().at - now, {}));
            // Rounded up, so that a deadline never wakes the loop just short of it.
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
            int ready = ::epoll_wait(epoll_fd_, events.data(), events_per_wait, static_cast<int>(ms));
            if (ready < 0 && errno != EINTR) return KESTRUM_ERR_RECEIVE;
            if (ready < 0 || Clock::now() >= next_check) {
                if (watch.stop_requested()) return KESTRUM_ERR_INTERRUPTED;
                next_check = Clock::now() + kestrum::transport::interrupt_check_interval;
            }
            for (int i = 0; i < ready && !stopped_; ++i)
                take_messages(static_cast<size_t>(events[i].data.u64));
            if (!stopped_) expire(Clock::now());
            if (stopped_) return KESTRUM_GATHER_STOPPED;
        }
        return 0;
    }

private:
    void make_lanes() {
        std::unordered_map<void *, size_t> lane_of;
        for (size_t i = 0; i < count_; ++i) {
            auto [at, added] = lane_of.try_emplace(jobs_[i].handle, lanes_.size());
            if (added) {
                lanes_.emplace_back();
                lanes_.back().session = Registry::instance().find(jobs_[i].handle);
                waiting_lanes_.push_back(at->second);
            }
            lanes_[at->second].jobs.push_back(i);
        }
    }

    // Starts waiting lanes while there is room; true when a session was
    // held by another thread (its lane waits for the next round).
    bool start_lanes() {
        bool busy = false;
        size_t tries = waiting_lanes_.size();
        while (tries-- > 0 && active_ < concurrency_ && !waiting_lanes_.empty()) {
            size_t index = waiting_lanes_.front();
            waiting_lanes_.pop_front();
            Lane &lane = lanes_[index];
            if (!lane.session) {  // closed or never open: every job fails as the single call does
                for (size_t job : lane.jobs) {
                    snmp_free_pdu(jobs_[job].request);
                    jobs_[job].request = nullptr;
                    if (stopped_) continue;
                    snmp_errno = KESTRUM_ERR_NO_SUCH_SESSION;
                    if (kestrum_pdu *next = call_step(job, 1, nullptr)) snmp_free_pdu(next);
                }
                ++lanes_done_;
                if (stopped_) return busy;
                continue;
            }
            if (!lane.session->try_acquire()) {
                waiting_lanes_.push_back(index);
                busy = true;
                continue;
            }
            lane.holds_session = true;
            ++active_;
            next_job(index);
        }
        return busy;
    }

    // Starts the lane's next job, or ends the lane when it has none left.
    void next_job(size_t index) {
        Lane &lane = lanes_[index];
        if (lane.next_job == lane.jobs.size()) {
            finish_lane(lane);
            return;
        }
        lane.job = lane.jobs[lane.next_job++];
        lane.request = jobs_[lane.job].request;
        jobs_[lane.job].request = nullptr;
        begin(index);
    }

    void begin(size_t index) {
        Lane &lane = lanes_[index];
        lane.exchange = lane.session->begin_exchange(*lane.request);
        after(index, lane.exchange->start());
    }

    // What follows a turn of the lane's exchange: more waiting, or the
    // job's next request, or the lane's next job.
    void after(size_t index, Exchange::State state) {
        Lane &lane = lanes_[index];
        if (state == Exchange::State::waiting) {
            keep_waiting(index);
            return;
        }
        lane.session->end_exchange(*lane.exchange);
        int result = lane.exchange->result();
        kestrum_pdu *response = lane.exchange->take_response();
        lane.exchange.reset();
        snmp_free_pdu(lane.request);
        lane.request = nullptr;
        if (result != 0) snmp_errno = lane.session->last_library_errno();
        lane.request = call_step(lane.job, result, response);
        if (stopped_) {  // the destructor lets the session go
            snmp_free_pdu(lane.request);
            lane.request = nullptr;
            return;
        }
        if (lane.request != nullptr) {
            begin(index);
        } else {
            next_job(index);
        }
    }

    void keep_waiting(size_t index) {
        Lane &lane = lanes_[index];
        int fd = lane.session->transport().descriptor();
        if (fd != lane.watched_fd) {
            unwatch(lane);
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u64 = index;
            if (fd < 0 || ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) {
                int error = fd < 0 ? ENOTCONN : errno;
                after(index, lane.exchange->on_transport_failure({KESTRUM_ERR_RECEIVE, error,
                                                                  kestrum::transport::system_error_text(
                                                                      "cannot wait for the answer", error)}));
                return;
            }
            lane.watched_fd = fd;
        }
        if (lane.exchange->deadline() != lane.queued_deadline) {
            lane.queued_deadline = lane.exchange->deadline();
            deadlines_.push({lane.queued_deadline, index, ++lane.generation});
        }
    }

    void unwatch(Lane &lane) {
        if (lane.watched_fd < 0) return;
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, lane.watched_fd, nullptr);
        lane.watched_fd = -1;
    }

    // The lane's socket stays in the epoll set: closing the set at the end
    // drops it, and a late datagram on it (an answer to a try given up) is
    // rare, so the set lets go of it then instead of after every lane.
    void finish_lane(Lane &lane) {
        ++lane.generation;  // its deadline entries are stale now
        lane.queued_deadline = {};
        lane.session->release();
        lane.holds_session = false;
        --active_;
        ++lanes_done_;
    }

    // Feeds the lane's exchange everything its socket holds.
    void take_messages(size_t index) {
        Lane &lane = lanes_[index];
        if (!lane.exchange) {  // a finished lane's socket: it is not read again here
            unwatch(lane);
            return;
        }
        while (lane.exchange && lane.exchange->state() == Exchange::State::waiting) {
            std::span<const uint8_t> message;
            Failure failure;
            switch (lane.session->transport().receive_now(message, failure)) {
                case Received::timeout:
                    keep_waiting(index);  // a resend may have moved the deadline
                    return;
                case Received::message: {
                    Exchange::State state = lane.exchange->on_message(message);
                    if (state != Exchange::State::waiting) {
                        after(index, state);
                        return;
                    }
                    break;
                }
                case Received::failed:
                    after(index, lane.exchange->on_transport_failure(failure));
                    return;
                case Received::lost:
                    after(index, lane.exchange->on_connection_lost(failure));
                    return;
                case Received::interrupted:  // a read that does not wait is never stopped
                    after(index,
                          lane.exchange->on_transport_failure(kestrum::transport::interrupted_failure()));
                    return;
            }
        }
    }

    kestrum_pdu *call_step(size_t job, int result, kestrum_pdu *response) {
        int stop = 0;
        kestrum_pdu *next = step_(context_, job, result, response, &stop);
        if (stop != 0) stopped_ = true;
        return next;
    }

    void drop_stale_deadlines() {
        while (!deadlines_.empty()) {
            const Deadline &top = deadlines_.top();
            const Lane &lane = lanes_[top.lane];
            if (top.generation == lane.generation && lane.exchange) return;
            deadlines_.pop();
        }
    }

    void expire(Clock::time_point now) {
        for (drop_stale_deadlines(); !stopped_ && !deadlines_.empty() && deadlines_.top().at <= now;
             drop_stale_deadlines()) {
            size_t index = deadlines_.top().lane;
            deadlines_.pop();
            Lane &lane = lanes_[index];
            lane.queued_deadline = {};
            after(index, lane.exchange->on_timeout());
        }
    }

    kestrum_gather_job *jobs_;
    size_t count_;
    size_t concurrency_;
    kestrum_gather_step step_;
    void *context_;
    int epoll_fd_ = -1;
    std::vector<Lane> lanes_;
    std::deque<size_t> waiting_lanes_;
    size_t active_ = 0;
    size_t lanes_done_ = 0;
    bool stopped_ = false;  // a step asked to stop
    std::priority_queue<Deadline, std::vector<Deadline>, std::greater<>> deadlines_;
};

}  // namespace

extern "C" int kestrum_gather(kestrum_gather_job *jobs, size_t count, size_t concurrency,
                              kestrum_gather_step step, void *context) {
    if (count == 0) return 0;
    if (jobs == nullptr || step == nullptr) return KESTRUM_ERR_GENERIC;
    try {
        Driver driver(jobs, count, concurrency, step, context);
        return driver.run();
    } catch (const std::bad_alloc &) {
        return KESTRUM_ERR_NO_MEMORY;
    } catch (...) {
        return KESTRUM_ERR_GENERIC;
    }
}
