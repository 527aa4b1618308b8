#include "folder_reader.hpp"

#include <string.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "posix_file.hpp"
#include "threads.hpp"
#include "wipe.hpp"

namespace {

void wipe(std::vector<char> &bytes) {
    kuvo::wipe(bytes.data(), bytes.size());
    bytes = std::vector<char>();
}

}  // namespace

FolderReader::FolderReader(int at, std::vector<std::string> names, unsigned threads)
    : at_(at), files_(names.size()), done_(names.size()) {
    for (size_t i = 0; i < names.size(); ++i) files_[i].name = std::move(names[i]);
    for (unsigned i = 0; i < threads && files_.size() > 1; ++i)
        // Fewer readers; with none, the wallet reads every file itself.
        if (!kuvo::add_thread(readers_, [this] { read_files(); })) break;
}

FolderReader::~FolderReader() {
    stop_readers();
    for (File &file : files_) wipe(file.bytes);
}

void FolderReader::stop_readers() {
    stopping_ = true;
    taken_ += files_.size() + kAhead;  // wakes readers waiting for room
    taken_.notify_all();
    for (std::thread &reader : readers_) reader.join();
    readers_.clear();
}

bool FolderReader::give_back_descriptors() {
    if (readers_.empty()) return false;
    // A file a reader took on is done before it returns: the wallet then
    // takes it read or unread, as ever.
    stop_readers();
    return true;
}

FolderReader::File &FolderReader::take_next() {
    const size_t index = next_to_take_++;
    if (index > 0) wipe(files_[index - 1].bytes);
    taken_.fetch_add(1);
    taken_.notify_all();
    // A file no reader has claimed yet is taken as it is, unread.
    size_t next = next_to_read_.load();
    while (next <= index)
        if (next_to_read_.compare_exchange_weak(next, index + 1)) return files_[index];
    while (!done_[index].load(std::memory_order_acquire)) done_[index].wait(false);
    return files_[index];
}

void FolderReader::read_files() {
    while (!stopping_) {
        size_t index = next_to_read_.load();
        if (index >= files_.size()) return;
        size_t taken = taken_.load();
        if (index >= taken + kAhead) {
            taken_.wait(taken);  // until the wallet takes another file
            continue;
        }
        if (!next_to_read_.compare_exchange_weak(index, index + 1)) continue;
        read_one(files_[index]);
        done_[index].store(true, std::memory_order_release);
        done_[index].notify_one();
    }
}

// Anything but a small regular file read whole is left unread, for the
// wallet's own path, which reports what went wrong; so is a file that
// reports no size, which the wallet reads to its end (the kernel's /proc
// files hold bytes all the same). Out of descriptors, the readers stop, so
// that the wallet's path has those they held.
void FolderReader::read_one(File &file) {
    struct stat info {};
    bool opened = false;
    errno = 0;
    kuvo::FileDescriptor fd = kuvo::open_regular_file_below(at_, file.name.c_str(), info, opened);
    if (!fd.valid() && !opened && (errno == EMFILE || errno == ENFILE)) stopping_ = true;
    if (!fd.valid() || info.st_size == 0 || static_cast<size_t>(info.st_size) > kLargestReadAhead)
        return;
    std::vector<char> bytes(static_cast<size_t>(info.st_size));
    if (kuvo::read_full(fd.get(), bytes.data(), bytes.size()) !=
        static_cast<long long>(bytes.size())) {
        wipe(bytes);
        return;
    }
    file.bytes = std::move(bytes);
    file.info = info;
    file.read = true;
}
