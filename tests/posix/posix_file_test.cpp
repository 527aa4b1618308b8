// Files that appear complete or not at all, and locks on files: the two
// pieces every save, creation and retrieval stands on.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "posix_file.hpp"
#include "temp_dir.hpp"

namespace kuvo::test {
namespace {

std::string listing(const TempDir &dir) { return run_shell("ls -A '" + dir.path() + "'"); }

TEST(NewFile, AppearsCompleteOrNotAtAll) {
    TempDir dir;
    {
        NewFile file;
        ASSERT_TRUE(file.create(dir / "kept", 0600));
        ASSERT_TRUE(write_full(file.get(), "complete", 8));
        EXPECT_EQ("", listing(dir)) << "nothing under any name before it is published";
        ASSERT_TRUE(file.publish());
    }
    EXPECT_EQ("complete", read_file(dir / "kept"));
    struct stat info;
    ASSERT_EQ(0, ::stat((dir / "kept").c_str(), &info));
    EXPECT_EQ(0600u, info.st_mode & 07777);
    {
        NewFile abandoned;
        ASSERT_TRUE(abandoned.create(dir / "abandoned", 0600));
        ASSERT_TRUE(write_full(abandoned.get(), "half", 4));
    }
    EXPECT_EQ("kept\n", listing(dir)) << "an unpublished file leaves nothing behind";
}

// A name taken while the file was written is kept, whatever is there (a
// file, a dangling link that must not be followed), and nothing else is left.
TEST(NewFile, NeverReplacesWhatAppearedMeanwhile) {
    TempDir dir, elsewhere;
    for (bool as_link : {false, true}) {
        SCOPED_TRACE(as_link ? "a dangling link" : "a file");
        const std::string name = dir / "taken";
        ::unlink(name.c_str());
        NewFile file;
        ASSERT_TRUE(file.create(name, 0600));
        ASSERT_TRUE(write_full(file.get(), "mine", 4));
        if (as_link) {
            ASSERT_EQ(0, ::symlink((elsewhere / "target").c_str(), name.c_str()));
        } else {
            write_file(name, "theirs");
        }
        EXPECT_FALSE(file.publish());
        EXPECT_EQ(EEXIST, errno);
        EXPECT_EQ("taken\n", listing(dir));
        if (!as_link) {
            EXPECT_EQ("theirs", read_file(name));
        }
        EXPECT_EQ("", listing(elsewhere)) << "the link was followed";
    }
}

// A replacing file takes the place of what is there only when published;
// until then, and if it is never published, the old file stays and the
// temporary goes.
TEST(NewFile, ReplacesOnlyWhenPublished) {
    TempDir dir;
    write_file(dir / "w", "old");
    {
        NewFile abandoned;
        ASSERT_TRUE(abandoned.create_replacing(dir / "w", dir / "w.tmp", 0600));
        ASSERT_TRUE(write_full(abandoned.get(), "half", 4));
    }
    EXPECT_EQ("old", read_file(dir / "w"));
    EXPECT_EQ("w\n", listing(dir));
    NewFile file;
    ASSERT_TRUE(file.create_replacing(dir / "w", dir / "w.tmp", 0600));
    ASSERT_TRUE(write_full(file.get(), "new", 3));
    EXPECT_EQ("old", read_file(dir / "w"));
    ASSERT_TRUE(file.publish());
    EXPECT_EQ("new", read_file(dir / "w"));
    EXPECT_EQ("w\n", listing(dir));
    // The temporary's name must be free: nothing there is written through.
    write_file(dir / "w.tmp", "planted");
    NewFile refused;
    EXPECT_FALSE(refused.create_replacing(dir / "w", dir / "w.tmp", 0600));
    EXPECT_EQ("planted", read_file(dir / "w.tmp"));
}

// A lock held by another process is waited for; the notice comes once,
// after about a second, and the lock is ours when the other lets go.
TEST(FileLock, WaitsForAnotherProcessAndSaysSo) {
    TempDir dir;
    write_file(dir / "locked", "x");
    int ready[2];
    ASSERT_EQ(0, ::pipe(ready));
    pid_t holder = ::fork();
    if (holder == 0) {
        int fd = ::open((dir / "locked").c_str(), O_RDONLY);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) _exit(1);
        if (::write(ready[1], "l", 1) != 1) _exit(1);
        ::usleep(2500 * 1000);
        _exit(0);
    }
    char byte;
    ASSERT_EQ(1, ::read(ready[0], &byte, 1));
    FileDescriptor fd = open_file(dir / "locked", O_RDONLY);
    ASSERT_TRUE(fd.valid());
    int notices = 0;
    auto start = std::chrono::steady_clock::now();
    FileLock lock;
    EXPECT_TRUE(lock.acquire(fd.get(), [&] { ++notices; }));
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(1, notices);
    EXPECT_GE(waited, std::chrono::seconds(2)) << "the lock was taken while it was held";
    int status = 0;
    ASSERT_EQ(holder, ::waitpid(holder, &status, 0));
    // Another descriptor of the file cannot take it now.
    FileDescriptor other = open_file(dir / "locked", O_RDONLY);
    EXPECT_NE(0, ::flock(other.get(), LOCK_EX | LOCK_NB));
    lock.release();
    EXPECT_EQ(0, ::flock(other.get(), LOCK_EX | LOCK_NB));
    ::close(ready[0]);
    ::close(ready[1]);
}

}  // namespace
}  // namespace kuvo::test
