// Reads and writes in runs, through the kernel's workers or in place: the
// bytes land exactly where they belong, in order, and every failure is
// reported, whichever way the runs moved.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "child_process.hpp"
#include "fake_submitter.hpp"
#include "posix_file.hpp"
#include "run_io.hpp"
#include "system_call_refusal.h"
#include "temp_dir.hpp"

namespace kuvo::test {
namespace {

constexpr size_t kRun = 64 << 10;  // small runs, so that a few KiB make many

std::string arbitrary_bytes(size_t size, unsigned start) {
    std::mt19937 twister(start);
    std::string bytes(size, '\0');
    for (char &c : bytes) c = static_cast<char>(twister());
    return bytes;
}

// Whether this kernel lets a process set up an io_uring at all; where it
// does not, the background paths are the in-place ones, tested anyway.
bool kernel_has_io_uring() {
    IoRing ring;
    return ring.open(2);
}

class RunIo : public ::testing::Test {
protected:
    std::string file(const std::string &contents) {
        std::string name = "f";
        name += std::to_string(files_++);
        std::string path = dir_ / name;
        write_file(path, contents);
        return path;
    }
    FileDescriptor open_for(const std::string &path, int flags) {
        FileDescriptor fd = open_file(path, flags);
        EXPECT_TRUE(fd.valid()) << path;
        return fd;
    }
    TempDir dir_;
    int files_ = 0;
};

TEST_F(RunIo, RingMovesBytesBothWays) {
    if (!kernel_has_io_uring()) GTEST_SKIP() << "no io_uring here";
    IoRing ring;
    ASSERT_TRUE(ring.open(4));
    std::string path = file(std::string(10, '-'));
    FileDescriptor fd = open_for(path, O_RDWR);
    const std::string out = "written";
    ASSERT_TRUE(ring.submit_write(fd.get(), out.data(), out.size(), 2, 7));
    IoRing::Completion done = ring.wait();
    EXPECT_EQ(7u, done.tag);
    EXPECT_EQ(static_cast<int>(out.size()), done.result);
    ASSERT_TRUE(ring.submit_datasync(fd.get(), 8));
    done = ring.wait();
    EXPECT_EQ(8u, done.tag);
    EXPECT_EQ(0, done.result);
    char in[10] = {};
    ASSERT_TRUE(ring.submit_read(fd.get(), in, sizeof in, 0, 9));
    done = ring.wait();
    EXPECT_EQ(9u, done.tag);
    EXPECT_EQ(10, done.result);
    EXPECT_EQ("--written-", std::string(in, sizeof in));
    // The kernel's own error comes back as the result.
    FileDescriptor read_only = open_for(path, O_RDONLY);
    ASSERT_TRUE(ring.submit_write(read_only.get(), out.data(), out.size(), 0, 10));
    EXPECT_EQ(-EBADF, ring.wait().result);
}

// A wait with nothing in flight returns at once instead of waiting forever
// for a completion that cannot come: at the start, once every request is
// done, and where io_uring_enter is refused (a sandbox's filter) after the
// ring was set up, so that no request was ever taken. (The child's alarm
// only ends a wait that never would.)
TEST_F(RunIo, RingWaitWithNothingInFlightReturns) {
    if (!kernel_has_io_uring()) GTEST_SKIP() << "no io_uring here";
    std::string path = file("bytes");
    for (bool enter_refused : {false, true}) {
        SCOPED_TRACE(enter_refused ? "io_uring_enter refused" : "the kernel takes requests");
        EXPECT_EQ(0, run_in_child([&] {
                      ::alarm(20);
                      IoRing ring;
                      if (!ring.open(2)) return 1;
                      if (ring.wait().result != -ECHILD) return 2;
                      if (enter_refused && refuse_system_call(SYS_io_uring_enter) != 0) return 3;
                      FileDescriptor fd = open_file(path, O_RDONLY);
                      char in[5];
                      bool taken = ring.submit_read(fd.get(), in, sizeof in, 0, 3);
                      if (taken == enter_refused) return 4;
                      if (taken && ring.wait().result != 5) return 5;
                      return ring.wait().result == -ECHILD ? 0 : 6;
                  }));
    }
}

// Sizes around the run boundaries, read from an offset: the buffer holds
// exactly the file's bytes, and the runs arrive in file order, back to back.
TEST_F(RunIo, ReadsEverySizeInFileOrder) {
    const size_t sizes[] = {1, kRun - 1, kRun, kRun + 1, 5 * kRun + 17, 40 * kRun};
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string contents = arbitrary_bytes(size + 100, size);
        FileDescriptor fd = open_for(file(contents), O_RDONLY);
        std::string buffer(size, '\0');
        auto *bytes = reinterpret_cast<unsigned char *>(buffer.data());
        std::vector<std::pair<size_t, size_t>> arrivals;
        ASSERT_TRUE(
            read_in_runs(fd.get(), 100, bytes, size, kRun, [&](size_t start, size_t length) {
                arrivals.emplace_back(start, length);
                return true;
            }));
        EXPECT_EQ(contents.substr(100), buffer);
        size_t next = 0;
        for (auto [start, length] : arrivals) {
            EXPECT_EQ(next, start);
            EXPECT_EQ(std::min(kRun, size - start), length);
            next = start + length;
        }
        EXPECT_EQ(size, next);
    }
}

TEST_F(RunIo, ReadFailures) {
    const std::string contents = arbitrary_bytes(10 * kRun, 1);
    std::string buffer(12 * kRun, '\0');
    auto *bytes = reinterpret_cast<unsigned char *>(buffer.data());
    auto any = [](size_t, size_t) { return true; };
    FileDescriptor fd = open_for(file(contents), O_RDONLY);
    EXPECT_FALSE(read_in_runs(fd.get(), 0, bytes, 12 * kRun, kRun, any))
        << "the file ends before the size asked for";
    EXPECT_FALSE(read_in_runs(fd.get(), 3 * kRun, bytes, 8 * kRun, kRun, any))
        << "the file ends before the size asked for, from an offset";
    FileDescriptor write_only = open_for(file(contents), O_WRONLY);
    EXPECT_FALSE(read_in_runs(write_only.get(), 0, bytes, 10 * kRun, kRun, any));
    EXPECT_EQ(EBADF, errno);
    // The consumer refusing a run stops the handing over there.
    size_t handed = 0;
    EXPECT_FALSE(read_in_runs(fd.get(), 0, bytes, 10 * kRun, kRun,
                              [&](size_t, size_t) { return ++handed < 3; }));
    EXPECT_EQ(3u, handed);
}

// The same runs written in the background and in place give the same file,
// the bytes before the start offset untouched. 80 MiB crosses the point
// where the background writer also flushes the file.
TEST_F(RunIo, WritesRunsFromAnOffset) {
    const size_t run_sizes[] = {1, kRun, 3 * kRun + 5, size_t{1} << 20};
    for (auto mode : {RunWriter::Mode::kInBackground, RunWriter::Mode::kInPlace}) {
        for (size_t run : run_sizes) {
            SCOPED_TRACE(std::to_string(run) +
                         (mode == RunWriter::Mode::kInPlace ? " in place" : " in background"));
            size_t total = run == (size_t{1} << 20) ? 80 * run : 7 * run + 3;
            const std::string contents = arbitrary_bytes(total, run);
            std::string path = file("head");
            FileDescriptor fd = open_for(path, O_WRONLY);
            {
                RunWriter writer(fd.get(), 4, mode);
                for (size_t done = 0; done < total; done += run)
                    ASSERT_TRUE(writer.write(contents.data() + done, std::min(run, total - done)));
                ASSERT_TRUE(writer.finish());
            }
            EXPECT_TRUE(read_file(path) == "head" + contents);
        }
    }
}

// A write the kernel refuses fails the writer, in the background as in
// place: through a descriptor open for reading only, and beyond the file
// size limit (EFBIG, as a full disk would give ENOSPC).
TEST_F(RunIo, WriteFailuresAreReported) {
    const std::string contents = arbitrary_bytes(8 * kRun, 2);
    for (auto mode : {RunWriter::Mode::kInBackground, RunWriter::Mode::kInPlace}) {
        SCOPED_TRACE(mode == RunWriter::Mode::kInPlace ? "in place" : "in background");
        FileDescriptor read_only = open_for(file(""), O_RDONLY);
        RunWriter refused(read_only.get(), 0, mode);
        bool all_taken = true;
        for (size_t done = 0; done < contents.size(); done += kRun)
            all_taken = refused.write(contents.data() + done, kRun) && all_taken;
        EXPECT_FALSE(all_taken && refused.finish());
        EXPECT_EQ(EBADF, errno);

        std::string path = file("");
        int status = run_in_child(
            [&] {
                FileDescriptor fd = open_file(path, O_WRONLY);
                RunWriter writer(fd.get(), 0, mode);
                for (size_t done = 0; done < contents.size(); done += kRun)
                    if (!writer.write(contents.data() + done, kRun)) return errno == EFBIG ? 1 : 3;
                if (writer.finish()) return 0;
                return errno == EFBIG ? 1 : 3;
            },
            3 * kRun + 100);
        EXPECT_EQ(1, status) << "0: the failure was not noticed; 3: another error";
    }
}

// What only a failing device does, through a fake ring: requests completed
// short, out of order, with an error or not taken at all. The bytes still
// land exactly, arrive in file order, and a write's error is only final
// when this thread's own write of the run says so.
struct DeviceCase {
    const char *name;
    FakeSubmitter::Behaviour behaviour;
};

const DeviceCase kDevices[] = {
    {"short counts", {true, false, 0, EIO, false}},
    {"out of order", {false, true, 0, EIO, false}},
    {"short and out of order", {true, true, 0, EIO, false}},
    {"an error at the third request", {false, false, 3, EIO, false}},
    {"the third request not taken", {false, false, 3, EPERM, true}},
};

TEST_F(RunIo, ReadsThroughAFailingDevice) {
    const std::string contents = arbitrary_bytes(20 * kRun + 77, 21);
    for (const DeviceCase &c : kDevices) {
        SCOPED_TRACE(c.name);
        FileDescriptor fd = open_for(file(contents), O_RDONLY);
        FakeSubmitter device(c.behaviour);
        std::string buffer(contents.size(), '\0');
        size_t expected_start = 0;
        bool read = read_in_runs(
            fd.get(), 0, reinterpret_cast<unsigned char *>(buffer.data()), buffer.size(), kRun,
            [&](size_t start, size_t length) {
                EXPECT_EQ(expected_start, start) << "runs arrive in file order";
                expected_start = start + length;
                return true;
            },
            &device);
        EXPECT_TRUE(read);
        EXPECT_GT(device.requests(), 0);
        EXPECT_EQ(contents.size(), expected_start);
        EXPECT_TRUE(contents == buffer);
    }
}

TEST_F(RunIo, WritesThroughAFailingDevice) {
    const std::string contents = arbitrary_bytes(20 * kRun + 5, 22);
    for (const DeviceCase &c : kDevices) {
        SCOPED_TRACE(c.name);
        std::string path = file("");
        FileDescriptor fd = open_for(path, O_WRONLY);
        FakeSubmitter device(c.behaviour);
        {
            RunWriter writer(fd.get(), 0, RunWriter::Mode::kInBackground, &device);
            for (size_t done = 0; done < contents.size(); done += kRun)
                ASSERT_TRUE(
                    writer.write(contents.data() + done, std::min(kRun, contents.size() - done)));
            EXPECT_TRUE(writer.finish());
        }
        EXPECT_GT(device.requests(), 0);
        EXPECT_TRUE(contents == read_file(path));
    }
}

// A background flush that ran and failed fails the file; one the kernel
// would not run in a worker only loses its head start.
TEST_F(RunIo, FailedBackgroundFlush) {
    const std::string contents = arbitrary_bytes(size_t{65} << 20, 23);
    struct Case {
        int error;
        bool written;
    } cases[] = {{EIO, false}, {EPERM, true}, {EINVAL, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        std::string path = file("");
        FileDescriptor fd = open_for(path, O_WRONLY);
        // Runs of 8 MiB: the ninth request is the flush due after 64 MiB.
        FakeSubmitter device({false, false, 9, c.error, false});
        RunWriter writer(fd.get(), 0, RunWriter::Mode::kInBackground, &device);
        bool written = true;
        constexpr size_t kBigRun = size_t{8} << 20;
        for (size_t done = 0; done < contents.size(); done += kBigRun)
            written = writer.write(contents.data() + done,
                                   std::min(kBigRun, contents.size() - done)) &&
                      written;
        written = writer.finish() && written;
        EXPECT_EQ(c.written, written);
        if (!c.written) {
            EXPECT_EQ(c.error, errno);
        }
    }
}

}  // namespace
}  // namespace kuvo::test
