// New files published together. Their flushes run at once in the kernel's
// workers (io_uring), up to 64 files at a time, so that the device's
// flushes overlap and a file system with a journal can take them in a few
// commits instead of one each. Each file is linked at its name once its own
// flush succeeded: a name still never shows a file that is not on disk.
// Where the kernel offers no io_uring, each file is published on its own as
// it comes.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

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

    // A new file for the batch (NewFile::create). Each file waiting in the
    // batch holds a descriptor: when the process has none left (EMFILE,
    // ENFILE), the batch is published first, which gives them back, and the
    // file is made again. Null (errno set) if it still cannot be made.
    std::unique_ptr<NewFile> create(const std::string &path, unsigned mode);
    // Takes a completely written file. It is published, and `outcome`
    // called, once its flush is done and every file added before it is
    // published; outcomes come in the order the files were added. The
    // directory is left for the caller to flush.
    void add(std::unique_ptr<NewFile> file, Outcome outcome);
    // Publishes every file added so far.
    void finish();

private:
    static constexpr unsigned kInFlight = 64;
    static constexpr int kRunning = 1;
    struct Pending {
        std::unique_ptr<NewFile> file;
        Outcome outcome;
        int flush_result = kRunning;  // else 0, or -errno of the failed flush
    };
    void take_completion();
    void publish_flushed_front();

    IoRing ring_;
    std::deque<Pending> pending_;  // in the order added; the front's tag is first_tag_
    uint64_t first_tag_ = 0;
    unsigned running_ = 0;
};

}  // namespace kuvo
