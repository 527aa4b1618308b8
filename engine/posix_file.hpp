// Descriptors and whole-buffer I/O for the engine.
#pragma once

#include <dirent.h>

#include <cstddef>
#include <string>
#include <utility>

namespace kuvo {

// A move-only owner of a file descriptor; closes it on destruction.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor &operator=(FileDescriptor &&other) noexcept;
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    ~FileDescriptor();

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now and reports whether the kernel accepted the close; a
    // failed close after writing can mean the data never reached the disk.
    bool close();

private:
    int fd_ = -1;
};

// An open directory stream (opendir); closed on destruction. get() is null
// if the directory could not be opened.
class Directory {
public:
    explicit Directory(const std::string &path);
    Directory(const Directory &) = delete;
    Directory &operator=(const Directory &) = delete;
    ~Directory();
    DIR *get() const { return dir_; }

private:
    DIR *dir_;
};

// open(2) with O_CLOEXEC added, retried on EINTR.
FileDescriptor open_file(const std::string &path, int flags, unsigned mode = 0);

// Reads until size bytes arrived or end of file. Returns the count read, or
// -1 on error (errno set).
long long read_full(int fd, void *buffer, size_t size);

// Positioned variant of read_full.
long long pread_full(int fd, void *buffer, size_t size, long long offset);

// Writes all size bytes; false on error or if the kernel stops accepting.
bool write_full(int fd, const void *buffer, size_t size);

// Flushes a directory's entries (after a create or rename in it).
bool sync_directory(const std::string &directory);

// The directory part of a path ("." when there is none).
std::string parent_directory(const std::string &path);

// Removes a file when it goes out of scope, unless commit() was called:
// a save that fails anywhere leaves no partial file behind.
class RemoveUnlessCommitted {
public:
    explicit RemoveUnlessCommitted(std::string path) : path_(std::move(path)) {}
    RemoveUnlessCommitted(const RemoveUnlessCommitted &) = delete;
    RemoveUnlessCommitted &operator=(const RemoveUnlessCommitted &) = delete;
    ~RemoveUnlessCommitted();
    void commit() { committed_ = true; }

private:
    std::string path_;
    bool committed_ = false;
};

}  // namespace kuvo
