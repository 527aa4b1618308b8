// New files published together. Their data is made durable together: once
// a batch is complete, one flush of each file system that holds some of
// them (syncfs) writes all of them out and puts them on disk, after which each
// is linked at its name. That flush runs on a thread of its own while the
// next batch is written. A name still never shows a file that is not on
// disk, and the device's cache is flushed once per batch instead of once
// per file. Kernels before 5.8,
// whose syncfs does not report writeback errors, flush each file instead:
// up to 64 at once in the kernel's workers (io_uring), or one by one.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "in_flight.hpp"
#include "io_ring.hpp"
#include "posix_file.hpp"

namespace kuvo {

// Whether syncfs(2) reports writeback errors here (Linux 5.8 and later).
bool syncfs_reports_errors();

class NewFileBatch {
public:
    // Told whether the file is in place (errno set when it is not: EEXIST
    // when its name was taken meanwhile).
    using Outcome = std::function<void(bool published)>;

    // How a batch reaches the disk: one syncfs for many files, or a flush
    // of each (in the kernel's workers where it can).
    enum class Flush { kShared, kPerFile };
    // The way this kernel can report errors of.
    NewFileBatch() : NewFileBatch(syncfs_reports_errors() ? Flush::kShared : Flush::kPerFile) {}
    // Flushes a whole file system, given a descriptor of a file on it: 0,
    // or the errno of the failure.
    using FileSystemFlush = std::function<int(int fd)>;
    // Flushes of each file go to `submitter` if given (a test's), else to a
    // ring of the batch's own; shared flushes to `flush_file_system` if
    // given (a test's), else to syncfs.
    explicit NewFileBatch(Flush flush, Submitter *submitter = nullptr,
                          FileSystemFlush flush_file_system = nullptr);
    NewFileBatch(const NewFileBatch &) = delete;
    NewFileBatch &operator=(const NewFileBatch &) = delete;
    // Publishes what is still pending.
    ~NewFileBatch();

    // A new file for the batch (NewFile::create). Each file waiting in the
    // batch holds a descriptor: when the process has none left (EMFILE,
    // ENFILE), the batch is published first, which gives them back, and the
    // file is made again. Null (errno set) if it still cannot be made.
    std::unique_ptr<NewFile> create(const std::string &path, unsigned mode);
    // The same for NewFile::create_in.
    std::unique_ptr<NewFile> create_in(const NewFile::SharedDirectory &directory,
                                       const std::string &name, unsigned mode);
    // The same for NewFile::create_replacing_in.
    std::unique_ptr<NewFile> create_replacing_in(const NewFile::SharedDirectory &directory,
                                                 const std::string &name, unsigned mode);
    // Takes a completely written file. It is published, and `outcome`
    // called, once it is on disk and every file added before it is
    // published; outcomes come in the order the files were added. The
    // directory is left for the caller to flush.
    void add(std::unique_ptr<NewFile> file, Outcome outcome);
    // Publishes every file added so far.
    void finish();

private:
    // Files flushed together with one syncfs: as many as a quarter of the
    // descriptors this process may hold allow (one batch is written while
    // the one before is flushed), up to kMostShared (each device cache
    // flush is paid once per batch, and names still appear steadily).
    static constexpr size_t kMostShared = 4096;
    static constexpr unsigned kInFlight = 64;
    static constexpr int kRunning = 1;
    struct Pending {
        std::unique_ptr<NewFile> file;
        Outcome outcome;
        int flush_result = kRunning;  // else 0, or -errno of the failed flush
    };
    void add_to_shared_flush(std::unique_ptr<NewFile> file, Outcome outcome);
    void start_shared_flush();
    void publish_shared_flush();
    void take_completion();
    void publish_flushed_front();
    std::unique_ptr<NewFile> make(const std::function<bool(NewFile &)> &create);

    bool shared_flush_;  // syncfs reports writeback errors on this kernel
    FileSystemFlush flush_file_system_;
    size_t shared_flush_size_;
    std::vector<Pending> sharing_;   // written, their flush not yet started
    std::vector<Pending> flushing_;  // their flush started: flush_error_ says how it went
    std::thread flusher_;            // the flush of flushing_, where it runs on a thread
    int flush_error_ = 0;            // 0, or the errno of the failed syncfs
    IoRing own_ring_;
    Submitter *ring_ = nullptr;             // null: each file published as it comes
    InFlight<Pending, kInFlight> pending_;  // by ring tag
    std::deque<unsigned> order_;            // their tags, in the order added
    unsigned running_ = 0;
};

}  // namespace kuvo
