#include "new_file_batch.hpp"

#include <cerrno>
#include <utility>

namespace kuvo {

NewFileBatch::NewFileBatch() {
    // Without a ring every file is published as it comes.
    ring_.open(2 * kInFlight);
}

NewFileBatch::~NewFileBatch() { finish(); }

std::unique_ptr<NewFile> NewFileBatch::create(const std::string &path, unsigned mode) {
    auto file = std::make_unique<NewFile>();
    if (file->create(path, mode)) return file;
    if (errno != EMFILE && errno != ENFILE) return nullptr;
    finish();
    file = std::make_unique<NewFile>();
    return file->create(path, mode) ? std::move(file) : nullptr;
}

void NewFileBatch::add(std::unique_ptr<NewFile> file, Outcome outcome) {
    if (ring_.ready()) {
        // At most kInFlight files wait, flushed or not, each holding its
        // descriptor open: a slow flush at the front holds up the rest.
        publish_flushed_front();
        while (pending_.size() == kInFlight) {
            take_completion();
            publish_flushed_front();
        }
        if (ring_.submit_fsync(file->get(), first_tag_ + pending_.size())) {
            pending_.push_back({std::move(file), std::move(outcome)});
            ++running_;
            return;
        }
    }
    // Published here, after those before it, so that outcomes keep their order.
    finish();
    bool published = file->publish(NewFile::DirectoryFlush::kByCaller);
    outcome(published);
}

void NewFileBatch::take_completion() {
    IoRing::Completion done = ring_.wait();
    pending_[done.tag - first_tag_].flush_result = done.result;
    --running_;
}

// Publishes the files at the front whose flushes are done.
void NewFileBatch::publish_flushed_front() {
    while (!pending_.empty() && pending_.front().flush_result != kRunning) {
        Pending pending = std::move(pending_.front());
        pending_.pop_front();
        ++first_tag_;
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
    while (running_ > 0) take_completion();
    publish_flushed_front();
}

}  // namespace kuvo
