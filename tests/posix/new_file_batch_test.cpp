// New files published together: every file appears complete under its
// name, outcomes come in order, and a name taken meanwhile is kept, whether
// the batch shares one flush of the file system or flushes each file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <functional>

#include <string>
#include <vector>

#include "child_process.hpp"
#include "fake_submitter.hpp"
#include "new_file_batch.hpp"
#include "posix_file.hpp"
#include "temp_dir.hpp"

namespace kuvo::test {
namespace {

// `limit` raised by the descriptors above 2 held open below it: a limit
// counts from 0, and what a test runner leaves open (a package build's
// leaves 3 to 13) would take the room a fresh process under `limit` has.
rlim_t counting_inherited(rlim_t limit) {
    rlim_t held = 0;
    for (rlim_t fd = 3; fd < limit + held; ++fd)
        if (::fcntl(static_cast<int>(fd), F_GETFD) != -1) ++held;
    return limit + held;
}

// Runs `body` in a child whose descriptor limit is `limit` (none when 0)
// beyond those it inherited; true if every expectation held there.
bool with_descriptor_limit(rlim_t limit, const std::function<void()> &body) {
    return run_in_child([&] {
               const rlim_t counted = counting_inherited(limit);
               rlimit low{counted, counted};
               if (limit != 0 && ::setrlimit(RLIMIT_NOFILE, &low) != 0) return 2;
               body();
               return ::testing::Test::HasFailure() ? 1 : 0;
           }) == 0;
}

TEST(NewFileBatch, PublishesEveryFileInOrder) {
    // With 64 descriptors a shared flush takes 16 files, and the files in
    // flight run out of descriptors too: many batches, published early.
    for (rlim_t limit : {rlim_t{0}, rlim_t{64}})
        for (auto flush : {NewFileBatch::Flush::kShared, NewFileBatch::Flush::kPerFile})
            EXPECT_TRUE(with_descriptor_limit(
                limit,
                [flush] {
                    TempDir dir;
                    write_file(dir / "f-17", "taken");
                    std::vector<std::string> outcomes;
                    {
                        NewFileBatch batch(flush);
                        for (int i = 0; i < 600; ++i) {  // more than one batch of either kind
                            std::string name = "f-" + std::to_string(i);
                            std::unique_ptr<NewFile> file = batch.create(dir / name, 0644);
                            ASSERT_NE(nullptr, file);
                            ASSERT_TRUE(write_full(file->get(), name.data(), name.size()));
                            batch.add(std::move(file), [&outcomes, name](bool published) {
                                outcomes.push_back(name + (published         ? ""
                                                           : errno == EEXIST ? " taken"
                                                                             : " failed"));
                            });
                        }
                    }  // the rest is published as the batch goes
                    ASSERT_EQ(600u, outcomes.size());
                    for (int i = 0; i < 600; ++i) {
                        std::string name = "f-" + std::to_string(i);
                        EXPECT_EQ(i == 17 ? name + " taken" : name, outcomes[i]);
                        EXPECT_EQ(i == 17 ? "taken" : name, read_file(dir / name));
                    }
                    EXPECT_EQ("600\n", run_shell("ls -A '" + dir.path() + "' | wc -l"));
                }))
                << "descriptor limit " << limit << ", "
                << (flush == NewFileBatch::Flush::kShared ? "one shared flush"
                                                          : "a flush per file");
}

// Flushes of single files through a fake ring that completes them out of
// order, one with an error and one not taken: a file whose flush failed is
// never published (nothing under its name), one the ring did not take is
// flushed here instead, and the outcomes still come in order.
TEST(NewFileBatch, FlushesThroughAFailingDevice) {
    struct Case {
        FakeSubmitter::Behaviour behaviour;
        const char *fifth;  // what becomes of the fifth file
    } cases[] = {{{false, true, 5, EIO, false}, " failed"}, {{false, true, 5, EPERM, true}, ""}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fifth);
        TempDir dir;
        FakeSubmitter device(c.behaviour);
        std::vector<std::string> outcomes;
        {
            NewFileBatch batch(NewFileBatch::Flush::kPerFile, &device);
            for (int i = 1; i <= 8; ++i) {
                std::string name = "f-" + std::to_string(i);
                std::unique_ptr<NewFile> file = batch.create(dir / name, 0644);
                ASSERT_NE(nullptr, file);
                ASSERT_TRUE(write_full(file->get(), name.data(), name.size()));
                batch.add(std::move(file), [&outcomes, name](bool published) {
                    outcomes.push_back(name + (published ? "" : " failed"));
                });
            }
        }
        ASSERT_EQ(8u, outcomes.size());
        for (int i = 1; i <= 8; ++i) {
            std::string name = "f-" + std::to_string(i);
            bool fifth = i == 5;
            EXPECT_EQ(fifth ? name + c.fifth : name, outcomes[i - 1]);
            EXPECT_EQ(!(fifth && *c.fifth != '\0'), file_exists(dir / name)) << name;
        }
    }
}

// A shared flush covers every file system the batch's files lie on, each
// once: here a directory of the test's and /dev/shm, where that is another
// file system. A failed flush of either publishes none of the batch.
TEST(NewFileBatch, SharedFlushCoversEveryFileSystem) {
    TempDir here;
    struct stat local, shared;
    if (::stat(here.path().c_str(), &local) != 0 || ::stat("/dev/shm", &shared) != 0 ||
        local.st_dev == shared.st_dev || ::access("/dev/shm", W_OK) != 0)
        GTEST_SKIP() << "no second file system to write to";
    TempDir there("/dev/shm");
    for (bool failing : {false, true}) {
        SCOPED_TRACE(failing ? "the second flush fails" : "both flushes work");
        std::vector<dev_t> flushed;
        auto flush = [&](int fd) {
            struct stat info;
            if (::fstat(fd, &info) != 0) return errno;
            flushed.push_back(info.st_dev);
            return failing && flushed.size() == 2 ? EIO : 0;
        };
        std::vector<std::string> outcomes;
        {
            NewFileBatch batch(NewFileBatch::Flush::kShared, nullptr, flush);
            for (const std::string &path : {here / "a", there / "b", here / "c", there / "d"}) {
                std::unique_ptr<NewFile> file = batch.create(path, 0644);
                ASSERT_NE(nullptr, file);
                batch.add(std::move(file), [&outcomes](bool published) {
                    outcomes.push_back(published ? "published" : "failed");
                });
            }
        }
        std::sort(flushed.begin(), flushed.end());
        std::vector<dev_t> both = {local.st_dev, shared.st_dev};
        std::sort(both.begin(), both.end());
        EXPECT_EQ(both, flushed);
        std::string outcome = failing ? "failed" : "published";
        EXPECT_EQ(std::vector<std::string>(4, outcome), outcomes);
        EXPECT_EQ(!failing, file_exists(there / "d"));
        ::unlink((here / "a").c_str()), ::unlink((there / "b").c_str());
        ::unlink((here / "c").c_str()), ::unlink((there / "d").c_str());
    }
}

}  // namespace
}  // namespace kuvo::test
