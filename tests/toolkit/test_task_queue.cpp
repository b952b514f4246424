// TaskQueue with real threads. Every wait for another thread is bounded: a
// thread that should have finished and did not ends the test process with a
// message instead of hanging ctest. A check that something has NOT happened
// waits a short while; it can miss a fault but never flags a correct queue.
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mat.h"
#include "task_queue.h"

struct Task
{
    int id = 0;
    std::wstring path;
    ncnn::Mat image;
};

static const int end_id = -233;

static Task work_task(int id)
{
    Task task;
    task.id = id;
    task.path = L"frame" + std::to_wstring(id) + L".png";
    return task;
}

static Task end_task()
{
    Task task;
    task.id = end_id;
    return task;
}

static const std::chrono::seconds finish_limit(30);
static const std::chrono::milliseconds still_blocked_wait(100);

template <class T>
static T finish(std::future<T>& result, const char* what)
{
    if (result.wait_for(finish_limit) != std::future_status::ready)
    {
        fprintf(stderr, "timed out waiting for %s: the queue deadlocked\n", what);
        fflush(stderr);
        _exit(1);
    }
    return result.get();
}

template <class T>
static bool still_blocked(std::future<T>& result)
{
    return result.wait_for(still_blocked_wait) == std::future_status::timeout;
}

TEST(TaskQueue, NinthPutWaitsForATakeAndEntersBehindTheOthers)
{
    TaskQueue<Task> queue;
    std::future<void> first_eight = std::async(std::launch::async, [&]
    {
        for (int i = 0; i < 8; i++)
            queue.put(work_task(i));
    });
    finish(first_eight, "eight puts into an empty queue");

    std::future<void> ninth = std::async(std::launch::async, [&] { queue.put(work_task(8)); });
    EXPECT_TRUE(still_blocked(ninth)) << "a ninth Task entered a queue holding eight";

    Task task;
    queue.take(task);
    EXPECT_EQ(task.id, 0);
    finish(ninth, "the ninth put after a take");

    for (int i = 1; i <= 8; i++)
    {
        queue.take(task);
        EXPECT_EQ(task.id, i);
    }
}

TEST(TaskQueue, TakeWaitsForAPut)
{
    TaskQueue<Task> queue;
    std::future<Task> taken = std::async(std::launch::async, [&]
    {
        Task task;
        queue.take(task);
        return task;
    });
    EXPECT_TRUE(still_blocked(taken)) << "take returned from an empty queue";

    queue.put(work_task(42));
    Task task = finish(taken, "a take after a put");
    EXPECT_EQ(task.id, 42);
    EXPECT_EQ(task.path, L"frame42.png");
}

TEST(TaskQueue, KeepsEachProducersOrderUnderConcurrentPuts)
{
    const int producers = 4;
    const int per_producer = 2000;
    TaskQueue<Task> queue;

    std::vector<std::future<void> > putting;
    for (int p = 0; p < producers; p++)
    {
        putting.push_back(std::async(std::launch::async, [&queue, p]
        {
            for (int i = 0; i < per_producer; i++)
                queue.put(work_task(p * per_producer + i));
        }));
    }

    std::future<std::vector<int> > taking = std::async(std::launch::async, [&]
    {
        std::vector<int> ids;
        Task task;
        for (int i = 0; i < producers * per_producer; i++)
        {
            queue.take(task);
            ids.push_back(task.id);
        }
        return ids;
    });

    for (std::future<void>& p : putting)
        finish(p, "a producer");
    const std::vector<int> ids = finish(taking, "the consumer");

    std::vector<int> next(producers, 0);
    for (int id : ids)
    {
        const int p = id / per_producer;
        ASSERT_EQ(id % per_producer, next[p]) << "producer " << p << " out of order";
        next[p]++;
    }
    for (int p = 0; p < producers; p++)
        EXPECT_EQ(next[p], per_producer);
}

// The pattern of both programs: producers, then one end Task per consumer.
TEST(TaskQueue, OneEndTaskPerConsumerStopsThemAllAfterTheWork)
{
    const int producers = 2;
    const int consumers = 5;
    const int per_producer = 1500;
    TaskQueue<Task> queue;

    std::vector<std::future<int> > consuming;
    for (int c = 0; c < consumers; c++)
    {
        consuming.push_back(std::async(std::launch::async, [&queue]
        {
            int work = 0;
            for (;;)
            {
                Task task;
                queue.take(task);
                if (task.id == end_id)
                    return work;
                work++;
            }
        }));
    }

    std::vector<std::future<void> > producing;
    for (int p = 0; p < producers; p++)
    {
        producing.push_back(std::async(std::launch::async, [&queue, p]
        {
            for (int i = 0; i < per_producer; i++)
                queue.put(work_task(p * per_producer + i));
        }));
    }
    for (std::future<void>& p : producing)
        finish(p, "a producer");

    for (int c = 0; c < consumers; c++)
        queue.put(end_task());

    int work = 0;
    for (std::future<int>& c : consuming)
        work += finish(c, "a consumer to take its end Task");
    EXPECT_EQ(work, producers * per_producer);

    // nothing is left behind: a marker put now is the next Task out
    queue.put(work_task(7));
    Task task;
    queue.take(task);
    EXPECT_EQ(task.id, 7);
}

TEST(TaskQueue, EndTaskLeavesAfterTheWorkQueuedBeforeIt)
{
    TaskQueue<Task> queue;
    for (int i = 0; i < 3; i++)
        queue.put(work_task(i));
    queue.put(end_task());

    Task task;
    for (int i = 0; i < 3; i++)
    {
        queue.take(task);
        EXPECT_EQ(task.id, i);
    }
    queue.take(task);
    EXPECT_EQ(task.id, end_id);
    EXPECT_TRUE(task.path.empty());
    EXPECT_TRUE(task.image.empty());
}

// Both kinds of waiter share one condition variable; a full queue with
// several blocked producers and consumers must still drain without a lost
// wake-up.
TEST(TaskQueue, ManyProducersAndConsumersOnAFullQueueNeverStall)
{
    const int producers = 6;
    const int consumers = 6;
    const int per_producer = 3000;
    TaskQueue<Task> queue;
    std::atomic<long long> id_sum(0);

    std::vector<std::future<void> > threads;
    for (int c = 0; c < consumers; c++)
    {
        threads.push_back(std::async(std::launch::async, [&]
        {
            Task task;
            for (queue.take(task); task.id != end_id; queue.take(task))
                id_sum += task.id;
        }));
    }
    std::vector<std::future<void> > producing;
    for (int p = 0; p < producers; p++)
    {
        producing.push_back(std::async(std::launch::async, [&queue, p]
        {
            for (int i = 0; i < per_producer; i++)
                queue.put(work_task(p * per_producer + i + 1));
        }));
    }
    for (std::future<void>& p : producing)
        finish(p, "a producer");
    for (int c = 0; c < consumers; c++)
        queue.put(end_task());
    for (std::future<void>& c : threads)
        finish(c, "a consumer");

    const long long n = (long long)producers * per_producer;
    EXPECT_EQ(id_sum.load(), n * (n + 1) / 2);
}

// Spins until done() holds; a wait past finish_limit ends the test process.
template <class Done>
static void wait_until(Done done, const char* what)
{
    const std::chrono::steady_clock::time_point limit = std::chrono::steady_clock::now() + finish_limit;
    while (!done())
    {
        if (std::chrono::steady_clock::now() > limit)
        {
            fprintf(stderr, "timed out waiting for %s: the queue deadlocked\n", what);
            fflush(stderr);
            _exit(1);
        }
        std::this_thread::yield();
    }
}

// The shutdown of a run with more idle processing threads than the queue
// holds: all of them wait in take, then one producer puts an end Task for
// each. Only takes make room for the producer once the queue is full, so a
// take must be able to wake it; when each take woke just one waiter, that
// wake-up went to another sleeping consumer, the queue drained and the
// producer slept for ever. Rounds repeat it with the same threads.
TEST(TaskQueue, EndTasksReachMoreWaitingConsumersThanTheQueueHolds)
{
    const int consumers = 6 * TaskQueue<Task>::capacity;
    const int rounds = 200;
    TaskQueue<Task> queue;

    std::mutex gate_lock;
    std::condition_variable gate;
    int round = 0;
    std::atomic<int> taking(0); // takes begun, over all rounds
    std::atomic<int> ended(0);  // end Tasks taken, over all rounds
    std::atomic<int> work(0);   // anything else taken

    std::vector<std::future<void> > consuming;
    for (int c = 0; c < consumers; c++)
    {
        consuming.push_back(std::async(std::launch::async, [&]
        {
            for (int r = 1; r <= rounds; r++)
            {
                {
                    std::unique_lock<std::mutex> lock(gate_lock);
                    gate.wait(lock, [&] { return round >= r; });
                }
                taking++;
                Task task;
                queue.take(task);
                if (task.id == end_id)
                    ended++;
                else
                    work++;
            }
        }));
    }

    for (int r = 1; r <= rounds; r++)
    {
        {
            std::lock_guard<std::mutex> lock(gate_lock);
            round = r;
        }
        gate.notify_all();
        wait_until([&] { return taking.load() == r * consumers; }, "the consumers to begin taking");

        std::future<void> producer = std::async(std::launch::async, [&]
        {
            for (int c = 0; c < consumers; c++)
                queue.put(end_task());
        });
        finish(producer, "the producer to put every end Task");
        wait_until([&] { return ended.load() == r * consumers; }, "every consumer to take its end Task");
    }

    for (std::future<void>& c : consuming)
        finish(c, "a consumer");
    EXPECT_EQ(work.load(), 0);
}

TEST(TaskQueue, CopiesPathsAndSharesImagesByReference)
{
    TaskQueue<Task> queue;
    ncnn::Mat image(16, 8, (size_t)3u, 3);
    ASSERT_EQ(*image.refcount, 1);

    Task task = work_task(1);
    task.image = image;
    ASSERT_EQ(*image.refcount, 2);

    queue.put(task);
    EXPECT_EQ(*image.refcount, 3) << "the queued copy holds one reference";

    task.path = L"changed";
    task.image.release();
    EXPECT_EQ(*image.refcount, 2);

    ncnn::Mat previous(4, 4, (size_t)3u, 3);
    Task taken;
    taken.image = previous;
    ASSERT_EQ(*previous.refcount, 2);

    queue.take(taken);
    EXPECT_EQ(*previous.refcount, 1) << "take releases what the record held";
    EXPECT_EQ(*image.refcount, 2) << "the taken copy holds one, the queued copy is gone";
    EXPECT_EQ(taken.image.data, image.data) << "pixels are shared, not copied";
    EXPECT_EQ(taken.path, L"frame1.png");

    taken.image.release();
    EXPECT_EQ(*image.refcount, 1);
}

TEST(TaskQueue, SharesExternalPixelsAsPlainViews)
{
    TaskQueue<Task> queue;
    std::vector<unsigned char> pixels(5 * 4 * 3, 9);
    Task task = work_task(3);
    task.image = ncnn::Mat(5, 4, pixels.data(), (size_t)3u, 3);
    ASSERT_EQ(task.image.refcount, nullptr);

    queue.put(task);
    Task taken;
    queue.take(taken);
    EXPECT_EQ(taken.image.data, (void*)pixels.data());
    EXPECT_EQ(taken.image.refcount, nullptr);
    EXPECT_EQ(taken.image.w, 5);
    EXPECT_EQ(taken.image.h, 4);
}

TEST(TaskQueue, DestroyingAQueueReleasesTheTasksItHolds)
{
    ncnn::Mat image(8, 8, (size_t)4u, 4);
    {
        TaskQueue<Task> queue;
        for (int i = 0; i < 3; i++)
        {
            Task task = work_task(i);
            task.image = image;
            queue.put(task);
        }
        EXPECT_EQ(*image.refcount, 4);
    }
    EXPECT_EQ(*image.refcount, 1);
}
