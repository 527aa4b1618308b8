/*
 * Wraps POSIX descriptors and directory streams in owners, and repeats interrupted or short
 * transfers until they are whole. A descriptor from open_file stays with its FileDescriptor, while
 * the read and write loops only borrow a raw one. The loops report failure by return value, with
 * the cause in errno.
 */
#include "posix_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace kuvo {

FileDescriptor &FileDescriptor::operator=(FileDescriptor &&other) noexcept {
    if (this != &other) {
        // The old descriptor would leak if overwritten unclosed. Its close result is dropped here,
        // so code that needs it must call close() first.
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FileDescriptor::~FileDescriptor() { close(); }

bool FileDescriptor::close() {
    if (fd_ < 0) return true;
    // Linux releases the descriptor even when close reports EINTR, so it is
    // never retried; an interrupted close is not a lost write.
    int result = ::close(std::exchange(fd_, -1));
    // fd_ is already -1 by now, so a later close() or the destructor cannot close a number the
    // kernel has since reused.
    return result == 0 || errno == EINTR;
}

Directory::Directory(const std::string &path) : dir_(::opendir(path.c_str())) {}

Directory::~Directory() {
    if (dir_ != nullptr) ::closedir(dir_);
}

FileDescriptor open_file(const std::string &path, int flags, unsigned mode) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return FileDescriptor(fd);
}

long long read_full(int fd, void *buffer, size_t size) {
    auto *bytes = static_cast<unsigned char *>(buffer);
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::read(fd, bytes + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // End of file is no error: asking for 100 bytes of a 60-byte file returns 60, so callers
        // must compare the count with size.
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<long long>(done);
}

long long pread_full(int fd, void *buffer, size_t size, long long offset) {
    auto *bytes = static_cast<unsigned char *>(buffer);
    size_t done = 0;
    while (done < size) {
        // With offset 4096, a first read of 1000 bytes makes the next start at 5096; the
        // descriptor's own position never moves.
        ssize_t n = ::pread(fd, bytes + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<long long>(done);
}

bool write_full(int fd, const void *buffer, size_t size) {
    const auto *bytes = static_cast<const unsigned char *>(buffer);
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, bytes + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            // A write that returns 0 sets no errno, so one is supplied.
            errno = ENOSPC;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool sync_directory(const std::string &directory) {
    FileDescriptor dir = open_file(directory, O_RDONLY | O_DIRECTORY);
    if (!dir.valid()) return false;
    // A failed fsync is never retried: the kernel may already have dropped
    // the dirty pages, so a second call could report success for lost data.
    if (::fsync(dir.get()) != 0) return false;
    return dir.close();
}

std::string parent_directory(const std::string &path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    // Cutting "/x" at index 0 would give an empty string.
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

RemoveUnlessCommitted::~RemoveUnlessCommitted() {
    if (!committed_) ::unlink(path_.c_str());
}

}  // namespace kuvo
