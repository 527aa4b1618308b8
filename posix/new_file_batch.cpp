#include "new_file_batch.hpp"

#include <cerrno>
#include <utility>

namespace kuvo {

NewFileBatch::NewFileBatch() {
    // Without a ring every file is published as it comes.
    ring_.open(2 * kBatch);
}

NewFileBatch::~NewFileBatch() { finish(); }

void NewFileBatch::add(std::unique_ptr<NewFile> file, Outcome outcome) {
    if (ring_.ready()) {
        uint64_t tag = pending_.size();
        if (ring_.submit_fsync(file->get(), tag)) {
            pending_.push_back({std::move(file), std::move(outcome)});
            ++running_;
            if (pending_.size() == kBatch) finish();
            return;
        }
    }
    // Published here, after those before it, so that outcomes keep their order.
    finish();
    bool published = file->publish(NewFile::DirectoryFlush::kByCaller);
    outcome(published);
}

void NewFileBatch::finish() {
    for (; running_ > 0; --running_) {
        IoRing::Completion done = ring_.wait();
        pending_[done.tag].flush_result = done.result;
    }
    for (Pending &pending : pending_) {
        // A failed flush is never retried: the file is not published.
        bool published = pending.flush_result == 0 &&
                         pending.file->publish_flushed(NewFile::DirectoryFlush::kByCaller);
        if (pending.flush_result < 0) errno = -pending.flush_result;
        pending.outcome(published);
    }
    pending_.clear();
}

}  // namespace kuvo
