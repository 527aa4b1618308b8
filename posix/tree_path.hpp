// Folders below a directory, opened and made one step at a time, each from
// the folder above it by descriptor: whatever stands at a name on the way
// (a symbolic link, a file, a device), or is put there meanwhile, is never
// followed, so nothing is ever made outside the directory.
#pragma once

#include <sys/types.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "posix_file.hpp"

namespace kuvo {

// `path` with the letters A to Z as a to z: two paths that fold alike may
// name one file where the file system ignores case (exFAT, FAT), as
// "README" and "readme" do. Other letters are left as they are.
std::string folded_path(std::string_view path);

class TreeFolders {
public:
    using SharedDirectory = NewFile::SharedDirectory;

    // Folders below the directory open at `base` (the working directory
    // for a retrieval). New folders get mode 0755 less the umask.
    explicit TreeFolders(SharedDirectory base);

    enum class Step { kOpened, kOccupied, kFailed };
    struct Opened {
        Step step = Step::kFailed;
        SharedDirectory folder;  // kOpened
        dev_t device = 0;        // the file system the folder is on
        bool made = false;       // by this object: it held nothing else
        int error = 0;           // kFailed: errno
        size_t blocked = 0;      // kOccupied: the length of the path to what is in the way
    };
    // The folder at `path` ("2024/q1"; empty for the base itself), each
    // missing folder on the way made. kOccupied when something that is
    // not a folder stands at a name on the way.
    Opened open(std::string_view path);

    // The path of the folder this object made at `path`, or at a path a
    // file system that ignores case takes for it (see folded_path); null if
    // it made none there.
    const std::string *made_folder(std::string_view path) const;

    // Removes again, the deepest first, each folder of the path opened last
    // that this object made and that is still empty (a file that was to go
    // there was not written), from the folder above it by descriptor.
    void remove_made();

    // Records that a file was linked into the folder at `path`: its entry
    // is to be flushed by flush().
    void changed(std::string_view path);

    // Flushes the entries of every folder that gained one (a new file or
    // a new folder), so that all of them survive a power loss: one flush
    // of each file system where it reports writeback errors, else each
    // folder, opened again step by step. False (errno set) on a failure.
    bool flush();

private:
    Opened step(const SharedDirectory &parent, bool parent_made, const std::string &name,
                std::string_view path, size_t parent_length);

    SharedDirectory base_;
    dev_t base_device_ = 0;
    // The folders of the path opened last, one per name: the next path
    // shares their beginning more often than not.
    std::vector<std::pair<std::string, Opened>> chain_;
    std::set<std::string, std::less<>> changed_;            // folders that gained an entry
    std::map<dev_t, SharedDirectory> file_systems_;         // one folder on each
    std::map<std::string, std::string, std::less<>> made_;  // the folders made, by folded path
};

}  // namespace kuvo
