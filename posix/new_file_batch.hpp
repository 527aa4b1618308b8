// New files published together. Their flushes run at once in the kernel's
// workers (io_uring), where the file system's journal takes them in a few
// commits instead of one each, and each file is linked at its name once its
// own flush succeeded: a name still never shows a file that is not on disk.
// Where the kernel offers no io_uring, each file is published on its own as
// it comes.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "io_ring.hpp"
#include "posix_file.hpp"

namespace kuvo {

class NewFileBatch {
public:
    // Told whether the file is in place (errno set when it is not: EEXIST
    // when its name was taken meanwhile).
    using Outcome = std::function<void(bool published)>;

    NewFileBatch();
    NewFileBatch(const NewFileBatch &) = delete;
    NewFileBatch &operator=(const NewFileBatch &) = delete;
    // Publishes what is still pending.
    ~NewFileBatch();

    // Takes a completely written file. It is published, and `outcome`
    // called, now or with the rest of its batch; outcomes come in the order
    // the files were added. The directory is left for the caller to flush.
    void add(std::unique_ptr<NewFile> file, Outcome outcome);
    // Publishes every file added so far.
    void finish();

private:
    static constexpr unsigned kBatch = 64;
    struct Pending {
        std::unique_ptr<NewFile> file;
        Outcome outcome;
        int flush_result = 1;  // 0 flushed, -errno failed, 1 still running
    };

    IoRing ring_;
    std::vector<Pending> pending_;
    unsigned running_ = 0;
};

}  // namespace kuvo
