// read_file_bytes and its limit: a file at the limit is read whole, one byte
// more is refused, and a source without end is refused once it has given
// more than the limit, having been read no further.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "image_codec.h"
#include "run_process.h"
#include "scratch_dir.h"
#include "unicode.h"

namespace {

const size_t LIMIT = 1000;

// Ends the whole test program when its resident memory grows by more than
// extra_kb while the guard lives: a reader that never stops must fail its
// test, not take the machine's memory.
class MemoryGuard
{
public:
    explicit MemoryGuard(long extra_kb) : limit_kb(resident_kb() + extra_kb), watcher([this] { watch(); })
    {
    }

    ~MemoryGuard()
    {
        done = true;
        watcher.join();
    }

private:
    static long resident_kb()
    {
        return process_status_kb(0, "VmRSS");
    }

    void watch()
    {
        while (!done)
        {
            if (resident_kb() > limit_kb)
            {
                fprintf(stderr, "memory grew past %ld kB: the reader does not stop\n", limit_kb);
                fflush(stderr);
                _exit(1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    const long limit_kb;
    std::atomic<bool> done{false};
    std::thread watcher;
};

// The path of a pipe's read end, as a program is given /dev/stdin.
std::wstring pipe_path(int fd)
{
    return wide_from_bytes("/dev/fd/" + std::to_string(fd));
}

typedef std::vector<unsigned char> Bytes;

Bytes some_bytes(size_t length)
{
    Bytes bytes(length);
    for (size_t i = 0; i < length; i++)
        bytes[i] = (unsigned char)(i * 7 + 1);
    return bytes;
}

struct Read
{
    bool ok = false;
    Bytes bytes;
};

Read read_limited(const std::wstring& path, size_t limit)
{
    Read r;
    unsigned char* data = NULL;
    size_t size = 0;
    r.ok = read_file_bytes(path, limit, &data, &size);
    if (r.ok)
    {
        r.bytes.assign(data, data + size);
        free(data);
    }
    return r;
}

struct LengthCase
{
    const char* name;
    size_t length;
    bool read;
};

void PrintTo(const LengthCase& c, std::ostream* os)
{
    *os << c.name;
}

class ReadFileBytes : public testing::TestWithParam<LengthCase>
{
};

TEST_P(ReadFileBytes, RegularFileUpToTheLimit)
{
    const LengthCase& c = GetParam();
    ScratchDir dir;
    const Bytes content = some_bytes(c.length);
    dir.write("f", content);

    const Read r = read_limited(dir.wide("f"), LIMIT);
    EXPECT_EQ(r.ok, c.read);
    EXPECT_TRUE(!c.read || r.bytes == content);
}

TEST_P(ReadFileBytes, PipeUpToTheLimit)
{
    const LengthCase& c = GetParam();
    const Bytes content = some_bytes(c.length);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // the whole content fits in the pipe: written and ended before the read
    ASSERT_EQ(write(fds[1], content.data(), content.size()), (ssize_t)content.size());
    close(fds[1]);

    const Read r = read_limited(pipe_path(fds[0]), LIMIT);
    close(fds[0]);
    EXPECT_EQ(r.ok, c.read);
    EXPECT_TRUE(!c.read || r.bytes == content);
}

INSTANTIATE_TEST_SUITE_P(Toolkit, ReadFileBytes, testing::Values(
    LengthCase{"Empty", 0, true},
    LengthCase{"BelowTheLimit", LIMIT - 1, true},
    LengthCase{"AtTheLimit", LIMIT, true},
    LengthCase{"OneByteOver", LIMIT + 1, false},
    LengthCase{"FarOver", 4 * LIMIT, false}),
    [](const testing::TestParamInfo<LengthCase>& info) { return std::string(info.param.name); });

// What the reader takes is counted with the pipe below; a device only shows
// that the reader stops.
TEST(ReadFileBytesEndless, DevZeroIsRefused)
{
    MemoryGuard guard(256 << 10);
    EXPECT_FALSE(read_limited(L"/dev/zero", 1 << 20).ok);
}

// A thread writes into a pipe until its reader goes away: the bytes it got
// rid of bound what the reader took, whatever sits in the pipe.
TEST(ReadFileBytesEndless, PipeWithoutEndIsRefusedAndReadNoFurther)
{
    const size_t limit = 1 << 20;
    const size_t chunk = 1 << 16;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const size_t pipe_size = (size_t)fcntl(fds[0], F_GETPIPE_SZ);

    std::atomic<size_t> written{0};
    std::thread writer([&] {
        // a write to a pipe nobody reads fails (EPIPE) instead of ending us
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, NULL);
        const Bytes zeros(chunk, 0);
        ssize_t n;
        while ((n = write(fds[1], zeros.data(), zeros.size())) > 0)
            written += (size_t)n;
        close(fds[1]);
    });

    bool ok;
    {
        MemoryGuard guard(256 << 10);
        ok = read_limited(pipe_path(fds[0]), limit).ok;
    }
    close(fds[0]);
    writer.join();

    EXPECT_FALSE(ok);
    // the reader may take one byte over the limit and a little read-ahead
    const size_t read_ahead = 1 << 16;
    EXPECT_LE(written.load(), limit + 1 + read_ahead + pipe_size + chunk);
}

} // namespace
