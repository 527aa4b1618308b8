// The list of live temporaries a signal handler empties: every name held
// is removed, no name forgotten is, and a name removed stays off the list.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "live_temporaries.hpp"
#include "posix_file.hpp"
#include "temp_dir.hpp"

namespace kuvo::test {
namespace {

// More names than one chunk of the list holds, some looked up from a
// directory's descriptor, every other one forgotten before the removal.
TEST(LiveTemporaries, HeldNamesAreRemovedForgottenOnesKept) {
    TempDir dir;
    FileDescriptor folder = open_file(dir.path(), O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(folder.valid());
    std::vector<std::unique_ptr<LiveTemporary>> held;
    std::string kept;
    for (int i = 0; i < 150; ++i) {
        const std::string name = std::string("t").append(std::to_string(1000 + i));
        write_file(dir / name, "x");
        held.push_back(std::make_unique<LiveTemporary>());
        if (i % 3 == 0) held.back()->hold(folder.get(), name);
        else held.back()->hold(AT_FDCWD, dir / name);
        if (i % 2 == 0) {
            held.back()->forget();
            kept += name + "\n";
        }
    }
    remove_live_temporaries();
    EXPECT_EQ(kept, run_shell("ls '" + dir.path() + "'"));
    // A name removed stays off the list: made again, it is kept.
    write_file(dir / "t1001", "again");
    remove_live_temporaries();
    EXPECT_EQ("again", read_file(dir / "t1001"));
    held.clear();
    // Slots given back serve new names.
    LiveTemporary another;
    write_file(dir / "late", "x");
    another.hold(AT_FDCWD, dir / "late");
    remove_live_temporaries();
    EXPECT_FALSE(file_exists(dir / "late"));
}

// A save's temporary (a replacing NewFile) is on the list until it is
// renamed into place, and then never removed.
TEST(LiveTemporaries, ReplacingFileListedUntilInPlace) {
    TempDir dir;
    write_file(dir / "w", "old");
    {
        NewFile interrupted;
        ASSERT_TRUE(interrupted.create_replacing(dir / "w", dir / "w.tmp", 0600));
        ASSERT_TRUE(write_full(interrupted.get(), "new", 3));
        remove_live_temporaries();
        EXPECT_FALSE(file_exists(dir / "w.tmp"));
        EXPECT_FALSE(interrupted.publish());
    }
    EXPECT_EQ("old", read_file(dir / "w"));
    NewFile saved;
    ASSERT_TRUE(saved.create_replacing(dir / "w", dir / "w.tmp", 0600));
    ASSERT_TRUE(write_full(saved.get(), "new", 3));
    ASSERT_TRUE(saved.publish());
    remove_live_temporaries();
    EXPECT_EQ("new", read_file(dir / "w"));
}

}  // namespace
}  // namespace kuvo::test
