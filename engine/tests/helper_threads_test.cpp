// The module's parked helper threads: every job runs once and is over when
// finish returns, threads are parked and reused, no more than the limit stay
// parked, and a child of fork() starts threads of its own.
// Built with -DKESTRUM_SANITIZE=thread this is also a data-race check.
#include "../../client_intf/helper_threads.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

struct counting_job {
    int runs = 0;  // written by the helper, read after finish
    std::thread::id ran_on;

    static void run(void *self) {
        auto *job = static_cast<counting_job *>(self);
        ++job->runs;
        job->ran_on = std::this_thread::get_id();
    }
};

TEST(HelperThreads, RunsEachJobOnceAndReusesTheParkedThread) {
    counting_job first, second;
    helper_threads::helper *running = helper_threads::start(counting_job::run, &first);
    ASSERT_NE(running, nullptr);
    helper_threads::finish(running);
    EXPECT_EQ(first.runs, 1);
    EXPECT_NE(first.ran_on, std::this_thread::get_id());
    const size_t parked = helper_threads::parked();
    EXPECT_GE(parked, 1u);

    running = helper_threads::start(counting_job::run, &second);
    ASSERT_NE(running, nullptr);
    EXPECT_EQ(helper_threads::parked(), parked - 1);  // taken from the parked ones
    helper_threads::finish(running);
    EXPECT_EQ(second.runs, 1);
    EXPECT_EQ(second.ran_on, first.ran_on);
    EXPECT_EQ(helper_threads::parked(), parked);
}

// A job that holds its thread until told to go, so that many run at once.
struct gated_job {
    std::atomic<bool> *go;
    std::atomic<int> *started;
    int runs = 0;

    static void run(void *self) {
        auto *job = static_cast<gated_job *>(self);
        job->started->fetch_add(1);
        while (!job->go->load()) std::this_thread::yield();
        ++job->runs;
    }
};

TEST(HelperThreads, ManyJobsAtOnceLeaveNoMoreThanTheLimitParked) {
    constexpr size_t jobs = helper_threads::MAX_PARKED + 4;
    std::atomic<bool> go{false};
    std::atomic<int> started{0};
    std::vector<gated_job> work(jobs, gated_job{&go, &started});
    std::vector<helper_threads::helper *> running;
    for (gated_job &job : work) {
        running.push_back(helper_threads::start(gated_job::run, &job));
        ASSERT_NE(running.back(), nullptr);
    }
    while (started.load() < static_cast<int>(jobs)) std::this_thread::yield();
    EXPECT_EQ(helper_threads::parked(), 0u);  // every thread is busy
    go = true;
    for (helper_threads::helper *helper : running) helper_threads::finish(helper);
    for (const gated_job &job : work) EXPECT_EQ(job.runs, 1);
    EXPECT_EQ(helper_threads::parked(), helper_threads::MAX_PARKED);
}

TEST(HelperThreads, CallersInManyThreadsEachGetTheirJobDone) {
    std::vector<std::thread> callers;
    std::atomic<int> done{0};
    for (int t = 0; t < 6; ++t) {
        callers.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                counting_job job;
                helper_threads::helper *running = helper_threads::start(counting_job::run, &job);
                if (!running) return;
                helper_threads::finish(running);
                if (job.runs == 1) done.fetch_add(1);
            }
        });
    }
    for (std::thread &caller : callers) caller.join();
    EXPECT_EQ(done.load(), 6 * 200);
}

TEST(HelperThreads, AChildOfForkStartsItsOwnThreads) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer stops a child of a threaded parent that starts threads";
#endif
    counting_job warm;
    helper_threads::helper *running = helper_threads::start(counting_job::run, &warm);
    ASSERT_NE(running, nullptr);
    helper_threads::finish(running);
    ASSERT_GE(helper_threads::parked(), 1u);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The parent's parked threads do not exist here: a job handed to one
        // would never run. The child must start its own.
        bool forgot = helper_threads::parked() == 0;
        counting_job job;
        helper_threads::helper *mine = helper_threads::start(counting_job::run, &job);
        if (mine) helper_threads::finish(mine);
        _exit(forgot && mine && job.runs == 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
