#include "new_file_batch.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <utility>

#include "threads.hpp"

namespace kuvo {

bool syncfs_reports_errors() {
    utsname name;
    if (::uname(&name) != 0) return false;
    unsigned major = 0, minor = 0;
    if (std::sscanf(name.release, "%u.%u", &major, &minor) != 2) return false;
    return major > 5 || (major == 5 && minor >= 8);
}

namespace {

size_t quarter_of_the_descriptors(size_t most) {
    rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return most;
    return std::clamp<size_t>(static_cast<size_t>(limit.rlim_cur) / 4, 1, most);
}

int syncfs_of(int fd) { return ::syncfs(fd) == 0 ? 0 : errno; }

// Flushes each file system that one of `files` lies on, once (the files
// of a batch may lie in several): 0, or the errno of the first failure.
int flush_file_systems(const std::vector<int> &files, const NewFileBatch::FileSystemFlush &flush) {
    std::vector<dev_t> flushed;
    int error = 0;
    for (int fd : files) {
        struct stat info;
        if (::fstat(fd, &info) != 0) return errno;
        if (std::find(flushed.begin(), flushed.end(), info.st_dev) != flushed.end()) continue;
        flushed.push_back(info.st_dev);
        int result = flush(fd);
        if (error == 0) error = result;
    }
    return error;
}

}  // namespace

NewFileBatch::NewFileBatch(Flush flush, Submitter *submitter, FileSystemFlush flush_file_system)
    : shared_flush_(flush == Flush::kShared),
      flush_file_system_(flush_file_system ? std::move(flush_file_system) : syncfs_of),
      shared_flush_size_(quarter_of_the_descriptors(kMostShared)) {
    // Without a ring every file is published as it comes.
    if (shared_flush_) return;
    if (submitter != nullptr) {
        ring_ = submitter;
    } else if (own_ring_.open(2 * kInFlight)) {
        ring_ = &own_ring_;
    }
}

NewFileBatch::~NewFileBatch() { finish(); }

void NewFileBatch::add_to_shared_flush(std::unique_ptr<NewFile> file, Outcome outcome) {
    // No writeback is started per file: a request for each small file costs
    // more than the shared flush writing them all out together.
    sharing_.push_back({std::move(file), std::move(outcome)});
    if (sharing_.size() >= shared_flush_size_) start_shared_flush();
}

// Starts one flush for the batch written so far, on a thread of its own, so
// that the next batch is written meanwhile; the batch before is published
// first. Without a thread the flush is made here.
void NewFileBatch::start_shared_flush() {
    publish_shared_flush();
    if (sharing_.empty()) return;
    flushing_ = std::move(sharing_);
    sharing_.clear();
    // Copied into the thread: still here if no thread could be started.
    std::vector<int> files;
    for (const Pending &pending : flushing_) files.push_back(pending.file->get());
    auto flush = [this, files] { flush_error_ = flush_file_systems(files, flush_file_system_); };
    if (!start_thread(flusher_, flush)) flush();
}

// Once their flush is done, the names of the batch. A failed flush is never
// retried (see sync_directory): none of these files is published.
void NewFileBatch::publish_shared_flush() {
    if (flushing_.empty()) return;
    if (flusher_.joinable()) flusher_.join();
    const int error = flush_error_;
    for (Pending &pending : flushing_) {
        bool published = error == 0 &&
                         pending.file->publish_flushed(NewFile::DirectoryFlush::kByCaller);
        if (error != 0) errno = error;
        pending.outcome(published);
    }
    flushing_.clear();
}

std::unique_ptr<NewFile> NewFileBatch::make(const std::function<bool(NewFile &)> &create) {
    auto file = std::make_unique<NewFile>();
    if (create(*file)) return file;
    if (errno != EMFILE && errno != ENFILE) return nullptr;
    finish();
    file = std::make_unique<NewFile>();
    return create(*file) ? std::move(file) : nullptr;
}

std::unique_ptr<NewFile> NewFileBatch::create(const std::string &path, unsigned mode) {
    return make([&](NewFile &file) { return file.create(path, mode); });
}

std::unique_ptr<NewFile> NewFileBatch::create_in(const NewFile::SharedDirectory &directory,
                                                 const std::string &name, unsigned mode) {
    return make([&](NewFile &file) { return file.create_in(directory, name, mode); });
}

std::unique_ptr<NewFile> NewFileBatch::create_replacing_in(
    const NewFile::SharedDirectory &directory, const std::string &name, unsigned mode) {
    return make([&](NewFile &file) { return file.create_replacing_in(directory, name, mode); });
}

void NewFileBatch::add(std::unique_ptr<NewFile> file, Outcome outcome) {
    if (shared_flush_) return add_to_shared_flush(std::move(file), std::move(outcome));
    if (ring_ != nullptr) {
        // At most kInFlight files wait, flushed or not, each holding its
        // descriptor open: a slow flush at the front holds up the rest.
        publish_flushed_front();
        while (pending_.full()) {
            take_completion();
            publish_flushed_front();
        }
        int fd = file->get();
        unsigned tag = pending_.claim({std::move(file), std::move(outcome)});
        if (ring_->submit_fsync(fd, tag)) {
            order_.push_back(tag);
            ++running_;
            return;
        }
        Pending refused = pending_.take(tag);
        file = std::move(refused.file);
        outcome = std::move(refused.outcome);
    }
    // Published here, after those before it, so that outcomes keep their order.
    finish();
    bool published = file->publish(NewFile::DirectoryFlush::kByCaller);
    outcome(published);
}

void NewFileBatch::take_completion() {
    Submitter::Completion done = ring_->wait();
    pending_.at(done.tag).flush_result = done.result;
    --running_;
}

// Publishes the files at the front whose flushes are done.
void NewFileBatch::publish_flushed_front() {
    while (!order_.empty() && pending_.at(order_.front()).flush_result != kRunning) {
        Pending pending = pending_.take(order_.front());
        order_.pop_front();
        // A failed flush is never retried: the file is not published. One
        // the kernel would not run in a worker is made here instead.
        bool published;
        if (pending.flush_result < 0 && io_uring_refused(-pending.flush_result)) {
            published = pending.file->publish(NewFile::DirectoryFlush::kByCaller);
        } else {
            published = pending.flush_result == 0 &&
                        pending.file->publish_flushed(NewFile::DirectoryFlush::kByCaller);
            if (pending.flush_result < 0) errno = -pending.flush_result;
        }
        pending.outcome(published);
    }
}

void NewFileBatch::finish() {
    start_shared_flush();
    publish_shared_flush();
    while (running_ > 0) take_completion();
    publish_flushed_front();
}

}  // namespace kuvo
