// Descriptors and whole-buffer I/O for the engine.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "live_temporaries.hpp"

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
    // Gives the descriptor up without closing it (to an owner that will).
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

// An open directory stream (opendir); closed on destruction. get() is null
// if the directory could not be opened.
class Directory {
public:
    explicit Directory(const std::string &path);
    // The directory open at `fd`, which the stream then owns.
    explicit Directory(FileDescriptor fd);
    Directory(const Directory &) = delete;
    Directory &operator=(const Directory &) = delete;
    ~Directory();
    DIR *get() const { return dir_; }

private:
    DIR *dir_;
};

// Whether a directory entry of the directory `at` is a regular file, asking
// the file system only when the entry itself does not say (a symbolic link
// counts as what it leads to).
bool names_regular_file(int at, const dirent *entry);

// open(2) with O_CLOEXEC added, retried on EINTR.
FileDescriptor open_file(const std::string &path, int flags, unsigned mode = 0);

// openat(2) the same way: `path` relative to the directory `at` (or
// AT_FDCWD).
FileDescriptor open_file_at(int at, const char *path, int flags, unsigned mode = 0);

// Opens a regular file for reading; anything else (a directory, a device, a
// FIFO) is refused. O_NONBLOCK keeps a FIFO from blocking the open and
// changes nothing for a regular file. `opened` tells whether it was opened
// at all (else errno says why); `info` is the file's.
FileDescriptor open_regular_file(int at, const char *path, struct stat &info, bool &opened);

// open_file_at for a path below the directory `at` ("2024/q1/report.txt")
// that no symbolic link on the way may lead elsewhere: each folder of it
// must be a folder itself, never a link (ELOOP), while the last name is
// opened as `flags` say. A path of one name is opened as open_file_at does.
FileDescriptor open_file_below(int at, const char *path, int flags);

// open_regular_file for a path below `at`, as open_file_below opens it.
FileDescriptor open_regular_file_below(int at, const char *path, struct stat &info, bool &opened);

// Whether `name` (`size` bytes) is one plain component of a path: not
// empty, no '/', no NUL, not "." or "..".
bool is_plain_name(const char *name, size_t size);

// Every read of a descriptor's bytes comes down to these: each retries
// EINTR and goes on after a short count.

// Reads until `size` bytes arrived, the stream ended or a read failed: the
// count that arrived in every case, and `failed` (errno set) for a failure.
size_t read_up_to(int fd, void *buffer, size_t size, bool &failed);

// Reads until size bytes arrived or end of file. Returns the count read, or
// -1 on error (errno set).
long long read_full(int fd, void *buffer, size_t size);

// Reads exactly size bytes from the descriptor's offset on; false on an
// error (errno set) or an end of file before them (errno EIO).
bool read_exactly(int fd, void *buffer, size_t size);

// Positioned variant of read_full.
long long pread_full(int fd, void *buffer, size_t size, long long offset);

// Reads exactly size bytes at offset; false on an error (errno set) or an
// end of file before them (errno EIO).
bool pread_exactly(int fd, void *buffer, size_t size, long long offset);

// Writes all size bytes; false on error or if the kernel stops accepting.
bool write_full(int fd, const void *buffer, size_t size);

// Positioned variant of write_full; the file offset does not move.
bool pwrite_full(int fd, const void *buffer, size_t size, long long offset);

// Starts the disk's writeback of bytes just written, without waiting: the
// flush that follows (fsync) then has less left to do. Only a hint; it
// reports nothing, and the fsync still decides.
void start_writeback(int fd, long long offset, size_t size);

// Flushes a directory's entries (after a create or rename in it).
bool sync_directory(const std::string &directory);

// The directory part of a path ("." when there is none).
std::string parent_directory(const std::string &path);

// Where a file system cannot make unnamed files, a NewFile for `path` is
// written under one of these hidden names beside it (attempt 0 to
// kHiddenNameAttempts - 1, the first that is free), this process's own:
// a program that ends on a signal can remove what it left there.
constexpr int kHiddenNameAttempts = 100;
std::string hidden_temporary_name(const std::string &path, int attempt);

// True when `now` is the very file `then` described, unchanged: the same
// inode on the same device, with the same size and modification time. The
// one test of "the file is unchanged" (saves, walks, files being added):
// every write moves the modification time; a new mode, owner or link,
// which only the change time shows, changes no byte.
bool same_file_unchanged(const struct stat &then, const struct stat &now);

// Where writes to `path` really land: the path itself, or, when a symbolic
// link stands there, the file it finally leads to. Nothing if the link
// cannot be resolved (errno set).
std::optional<std::string> resolve_link(const std::string &path);

// Clears a name so that a file can be created there exclusively: removes
// whatever file or link an earlier, interrupted run left. False (errno
// set) if something that cannot be removed (a directory) is in the way.
bool clear_name(const std::string &path);

// An exclusive lock between processes on one file (flock on the file
// itself). Every change of a wallet file takes it on the file it replaces,
// so that all writers of one file take turns whatever link or directory led
// them there, and nobody who cannot open the file can take it. The kernel
// drops it when the holder closes the file or dies, so it never goes stale.
class FileLock {
public:
    FileLock() = default;
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;
    ~FileLock() { release(); }

    // Called once when the lock has not come within about a second; the
    // wait then goes on.
    using WaitNotice = std::function<void()>;
    // Waits until the open file `fd` is locked; false (errno set) if it
    // cannot be locked. The lock lasts until release() or until every
    // descriptor of that open file is closed; `fd` must stay open until then.
    bool acquire(int fd, const WaitNotice &notice = nullptr);
    void release();

private:
    int fd_ = -1;
};

// Opens and locks the file that `path` leads to (following a symbolic
// link) and checks, once it is locked, that the name still leads there: a
// file replaced while this one waited is locked afresh. Gives the locked
// file, whose close drops the lock, or an invalid descriptor (errno set;
// ENOENT when there is no file).
FileDescriptor open_and_lock(const std::string &path, const FileLock::WaitNotice &notice = nullptr);

// A new file that appears under its name only once it is complete and on
// disk: it is written unnamed (O_TMPFILE) or, where the file system cannot
// do that, under a private temporary name beside its final one, then linked
// into place without replacing anything (where there are no hard links, a
// rename that refuses to replace does the same). Until publish() succeeds
// nothing is left under the final name, whatever happens to the process,
// except on a file system that offers neither links nor such a rename: a
// crash at the very moment of publishing can leave an empty file there.
// A temporary name is on the list of live temporaries while it names the
// file, so that a terminating signal leaves nothing under it either; only
// SIGKILL or a power cut can.
class NewFile {
public:
    // A directory held open by descriptor for the new files made in it.
    using SharedDirectory = std::shared_ptr<const FileDescriptor>;

    NewFile() = default;
    NewFile(const NewFile &) = delete;
    NewFile &operator=(const NewFile &) = delete;
    ~NewFile();

    // False (errno set) if no file can be made in the path's directory.
    bool create(const std::string &path, unsigned mode);
    // The same for the file `name` (one component) of the directory open
    // at `directory`: every step of making, linking and flushing it is
    // taken from that descriptor, never by a path looked up again.
    bool create_in(SharedDirectory directory, const std::string &name, unsigned mode);
    // A file that replaces whatever is at `target` when it is published,
    // written meanwhile under the name `temporary` beside it, which must be
    // free and used by nobody else (a save holds the target's lock). False
    // (errno set) if it cannot be made.
    bool create_replacing(const std::string &target, const std::string &temporary, unsigned mode);
    // A file that replaces the file or symbolic link at `name` (of the
    // directory open at `directory`, or of the working directory when it
    // is null) when it is published: it is written unnamed where it can
    // be, else under a hidden name of this process's own beside it
    // (hidden_temporary_name), and renamed over the name within that
    // directory (an unnamed one is linked at a hidden name first, at the
    // moment of publishing). The caller makes sure that what stands there
    // may be replaced. False (errno set) if it cannot be made.
    bool create_replacing_in(SharedDirectory directory, const std::string &name, unsigned mode);
    int get() const { return file_.get(); }
    // Flushes the file, links it at its name and flushes the directory
    // (unless the caller flushes it later, once for many files). False on
    // any failure (errno EEXIST when the name is taken), and then nothing is
    // left under the name. A replacing file is renamed over its target
    // instead: false before the rename leaves the target as it was; false
    // after it (the directory flush failed) leaves the new file in place,
    // not known to be safe on disk.
    enum class DirectoryFlush { kNow, kByCaller };
    bool publish(DirectoryFlush flush = DirectoryFlush::kNow);
    // publish() for a file the caller has flushed already (its own
    // successful fsync of get()): links it and, if asked, flushes the
    // directory.
    bool publish_flushed(DirectoryFlush flush);
    // True once a replacing file has been renamed over its target: a false
    // publish() then means that only the directory flush failed.
    bool in_place() const { return placed_; }

private:
    bool make(const std::string &directory, const std::string &name, unsigned mode);
    bool link_into_place();
    // Links the unnamed file at `name`, never over anything.
    bool link_unnamed_at(const std::string &name);
    bool replace_into_place(DirectoryFlush flush);
    bool flush_directory() const;
    // The temporary name is the file's no more (it was renamed, or removed).
    void drop_temporary();
    // Where path_ and temporary_ are looked up: the shared directory, or
    // the working directory.
    int at() const { return directory_ != nullptr ? directory_->get() : AT_FDCWD; }

    SharedDirectory directory_;
    std::string path_;
    std::string temporary_;  // empty for an unnamed file
    FileDescriptor file_;
    bool replacing_ = false;
    // temporary_ while it names the file: a terminating signal removes it.
    LiveTemporary live_;
    bool placed_ = false;  // a replacing file renamed over its target
};

}  // namespace kuvo
