#include "posix_file.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string_view>
#include <thread>

namespace kuvo {

FileDescriptor &FileDescriptor::operator=(FileDescriptor &&other) noexcept {
    if (this != &other) {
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
    return result == 0 || errno == EINTR;
}

Directory::Directory(const std::string &path) : dir_(::opendir(path.c_str())) {}

Directory::Directory(FileDescriptor fd) : dir_(nullptr) {
    if (!fd.valid()) return;
    dir_ = ::fdopendir(fd.get());
    if (dir_ != nullptr) fd.release();  // the stream closes it now
}

Directory::~Directory() {
    if (dir_ != nullptr) ::closedir(dir_);
}

bool names_regular_file(int at, const dirent *entry) {
    if (entry->d_type == DT_REG) return true;
    if (entry->d_type != DT_UNKNOWN && entry->d_type != DT_LNK) return false;
    struct stat info;
    return ::fstatat(at, entry->d_name, &info, 0) == 0 && S_ISREG(info.st_mode);
}

FileDescriptor open_file(const std::string &path, int flags, unsigned mode) {
    return open_file_at(AT_FDCWD, path.c_str(), flags, mode);
}

namespace {

// Regular files are opened this way: O_NONBLOCK keeps a FIFO from blocking
// the open and changes nothing for a regular file.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;

FileDescriptor regular_only(FileDescriptor file, struct stat &info, bool &opened) {
    opened = file.valid() && ::fstat(file.get(), &info) == 0;
    if (!opened || !S_ISREG(info.st_mode)) return FileDescriptor();
    return file;
}

// openat2(2) with no symbolic link anywhere on the path and nothing above
// `at`; -1 with errno ENOSYS where the kernel has no openat2 (before 5.6)
// or a filter refuses it.
int open_without_links(int at, const char *path, int flags) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    long fd;
    do {
        fd = ::syscall(SYS_openat2, at, path, &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno == EPERM) errno = ENOSYS;  // a seccomp filter's answer
    return static_cast<int>(fd);
}

// The folder `path` below `at`, each of its names a folder itself.
FileDescriptor open_folder_below(int at, const std::string &path) {
    int fd = open_without_links(at, path.c_str(), O_PATH | O_DIRECTORY);
    if (fd >= 0 || errno != ENOSYS) return FileDescriptor(fd);
    // One name at a time, none of them followed if it is a link.
    FileDescriptor folder;
    for (size_t begin = 0; begin <= path.size();) {
        size_t end = std::min(path.find('/', begin), path.size());
        const std::string name = path.substr(begin, end - begin);
        folder = open_file_at(folder.valid() ? folder.get() : at, name.c_str(),
                              O_PATH | O_DIRECTORY | O_NOFOLLOW);
        if (!folder.valid()) return folder;
        begin = end + 1;
    }
    return folder;
}

}  // namespace

FileDescriptor open_regular_file(int at, const char *path, struct stat &info, bool &opened) {
    return regular_only(open_file_at(at, path, kReadFlags), info, opened);
}

FileDescriptor open_file_below(int at, const char *path, int flags) {
    const char *slash = std::strrchr(path, '/');
    if (slash == nullptr) return open_file_at(at, path, flags);
    // In one call where nothing on the way is a link (the common case).
    int fd = open_without_links(at, path, flags);
    if (fd >= 0 || (errno != ELOOP && errno != ENOSYS)) return FileDescriptor(fd);
    // The last name may be a link, followed as for any file: its folder
    // first, then the name in it.
    FileDescriptor folder = open_folder_below(at, std::string(path, slash));
    if (!folder.valid()) return folder;
    return open_file_at(folder.get(), slash + 1, flags);
}

FileDescriptor open_regular_file_below(int at, const char *path, struct stat &info, bool &opened) {
    return regular_only(open_file_below(at, path, kReadFlags), info, opened);
}

bool is_plain_name(const char *name, size_t size) {
    if (size == 0 || std::memchr(name, '\0', size) != nullptr ||
        std::memchr(name, '/', size) != nullptr)
        return false;
    std::string_view view(name, size);
    return view != "." && view != "..";
}

FileDescriptor open_file_at(int at, const char *path, int flags, unsigned mode) {
    int fd;
    do {
        fd = ::openat(at, path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return FileDescriptor(fd);
}

namespace {

// Repeats `transfer(at, count, done)` (a read or pread) until `size` bytes
// arrived or it reports the end or an error (`failed`, errno set); retried
// on EINTR. The count that arrived.
template <class Transfer>
size_t fill_buffer(void *buffer, size_t size, bool &failed, Transfer transfer) {
    auto *bytes = static_cast<unsigned char *>(buffer);
    size_t done = 0;
    failed = false;
    while (done < size) {
        ssize_t n = transfer(bytes + done, size - done, done);
        if (n < 0) {
            if (errno == EINTR) continue;
            failed = true;
            break;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

size_t pread_up_to(int fd, void *buffer, size_t size, long long offset, bool &failed) {
    return fill_buffer(buffer, size, failed, [&](void *at, size_t count, size_t done) {
        return ::pread(fd, at, count, static_cast<off_t>(offset + static_cast<long long>(done)));
    });
}

// The count read, -1 for a failure.
long long count_or_failure(size_t done, bool failed) {
    return failed ? -1 : static_cast<long long>(done);
}

// Exactly `size` bytes, or false: errno the failed call's, or EIO for an
// end before them.
bool exactly(size_t done, bool failed, size_t size) {
    if (failed) return false;
    if (done == size) return true;
    errno = EIO;
    return false;
}

}  // namespace

size_t read_up_to(int fd, void *buffer, size_t size, bool &failed) {
    return fill_buffer(buffer, size, failed,
                       [&](void *at, size_t count, size_t) { return ::read(fd, at, count); });
}

long long read_full(int fd, void *buffer, size_t size) {
    bool failed;
    size_t done = read_up_to(fd, buffer, size, failed);
    return count_or_failure(done, failed);
}

bool read_exactly(int fd, void *buffer, size_t size) {
    bool failed;
    size_t done = read_up_to(fd, buffer, size, failed);
    return exactly(done, failed, size);
}

long long pread_full(int fd, void *buffer, size_t size, long long offset) {
    bool failed;
    size_t done = pread_up_to(fd, buffer, size, offset, failed);
    return count_or_failure(done, failed);
}

bool pread_exactly(int fd, void *buffer, size_t size, long long offset) {
    bool failed;
    size_t done = pread_up_to(fd, buffer, size, offset, failed);
    return exactly(done, failed, size);
}

namespace {

// Repeats `transfer(at, count, done)` (a write or pwrite) until all `size`
// bytes are taken; retried on EINTR. A write that takes nothing is a full
// disk.
template <class Transfer>
bool drain_buffer(const void *buffer, size_t size, Transfer transfer) {
    const auto *bytes = static_cast<const unsigned char *>(buffer);
    size_t done = 0;
    while (done < size) {
        ssize_t n = transfer(bytes + done, size - done, done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool write_full(int fd, const void *buffer, size_t size) {
    return drain_buffer(buffer, size, [&](const void *at, size_t count, size_t) {
        return ::write(fd, at, count);
    });
}

bool pwrite_full(int fd, const void *buffer, size_t size, long long offset) {
    return drain_buffer(buffer, size, [&](const void *at, size_t count, size_t done) {
        return ::pwrite(fd, at, count, static_cast<off_t>(offset + static_cast<long long>(done)));
    });
}

void start_writeback(int fd, long long offset, size_t size) {
    ::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(size),
                      SYNC_FILE_RANGE_WRITE);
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
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool same_file_unchanged(const struct stat &then, const struct stat &now) {
    return then.st_dev == now.st_dev && then.st_ino == now.st_ino && then.st_size == now.st_size &&
           then.st_mtim.tv_sec == now.st_mtim.tv_sec && then.st_mtim.tv_nsec == now.st_mtim.tv_nsec;
}

std::optional<std::string> resolve_link(const std::string &path) {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    if (!S_ISLNK(info.st_mode)) return path;
    std::unique_ptr<char, decltype(&std::free)> target(::realpath(path.c_str(), nullptr),
                                                       &std::free);
    if (!target) return std::nullopt;
    return std::string(target.get());
}

bool clear_name(const std::string &path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

namespace {

// Tries the lock without waiting for a while, more rarely as time passes,
// then reports the wait and blocks until the lock is free.
bool lock_patiently(int fd, const FileLock::WaitNotice &notice) {
    using Clock = std::chrono::steady_clock;
    const auto give_notice_at = Clock::now() + std::chrono::seconds(1);
    auto pause = std::chrono::milliseconds(1);
    while (Clock::now() < give_notice_at) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    if (notice) notice();
    int result;
    do {
        result = ::flock(fd, LOCK_EX);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

}  // namespace

bool FileLock::acquire(int fd, const WaitNotice &notice) {
    release();
    if (!lock_patiently(fd, notice)) return false;
    fd_ = fd;
    return true;
}

void FileLock::release() {
    if (fd_ >= 0) ::flock(std::exchange(fd_, -1), LOCK_UN);
}

FileDescriptor open_and_lock(const std::string &path, const FileLock::WaitNotice &notice) {
    // Each round that finds the file replaced meanwhile means another
    // writer finished; the rounds end when the writers do.
    for (;;) {
        FileDescriptor file = open_file(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
        if (!file.valid() || !lock_patiently(file.get(), notice)) return FileDescriptor();
        struct stat locked, now;
        if (::fstat(file.get(), &locked) != 0) return FileDescriptor();
        bool named = ::stat(path.c_str(), &now) == 0;
        if (!named && errno != ENOENT) return FileDescriptor();
        if (named && locked.st_dev == now.st_dev && locked.st_ino == now.st_ino) return file;
        // Replaced or removed meanwhile: the next open finds what is there now.
    }
}

namespace {

// An unnamed file can be linked only through /proc, so it is used only
// where /proc is there. Asked once: /proc does not come and go under a
// running program, and --get-all makes thousands of files.
bool can_link_unnamed_files() {
    static const bool there = ::access("/proc/self/fd", X_OK) == 0;
    return there;
}

std::string base_name(const std::string &path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string hidden_temporary_name(const std::string &path, int attempt) {
    return parent_directory(path) + "/." + base_name(path) + "." + std::to_string(::getpid()) +
           "." + std::to_string(attempt) + ".tmp";
}

bool NewFile::create(const std::string &path, unsigned mode) {
    return make(parent_directory(path), path, mode);
}

bool NewFile::create_in(SharedDirectory directory, const std::string &name, unsigned mode) {
    directory_ = std::move(directory);
    return make(".", name, mode);
}

// `directory` holds the file `name`, both looked up from at(). The file is
// open for reading too: a spool reads back what it wrote.
bool NewFile::make(const std::string &directory, const std::string &name, unsigned mode) {
    path_ = name;
    if (can_link_unnamed_files()) {
        file_ = open_file_at(at(), directory.c_str(), O_RDWR | O_TMPFILE, mode);
        if (file_.valid()) return true;
        // Kernels and file systems without O_TMPFILE say so in these ways.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
    }
    // A hidden name of this process's own, never one that exists already.
    for (int attempt = 0; attempt < kHiddenNameAttempts; ++attempt) {
        temporary_ = hidden_temporary_name(directory + "/" + base_name(name), attempt);
        file_ = open_file_at(at(), temporary_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW,
                             mode);
        if (file_.valid()) {
            live_.hold(at(), temporary_);
            return true;
        }
        if (errno != EEXIST) break;
    }
    temporary_.clear();
    return false;
}

bool NewFile::create_replacing(const std::string &target, const std::string &temporary,
                               unsigned mode) {
    path_ = target;
    replacing_ = true;
    file_ = open_file(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    if (!file_.valid()) return false;
    temporary_ = temporary;
    live_.hold(AT_FDCWD, temporary_);
    return true;
}

bool NewFile::create_replacing_in(SharedDirectory directory, const std::string &name,
                                  unsigned mode) {
    directory_ = std::move(directory);
    replacing_ = true;
    // Unnamed until it is published where it can be, so that a process
    // killed meanwhile leaves nothing behind.
    return make(parent_directory(name), name, mode);
}

namespace {

// File systems without hard links (exFAT, FAT, many FUSE and network
// mounts) say so in these ways.
bool links_refused(int error) {
    return error == EPERM || error == EOPNOTSUPP || error == ENOSYS || error == EMLINK;
}

// Gives the file `from` the name `to` (both in the directory `at`) if, and
// only if, nothing is there: a rename that refuses to replace, or, where
// the file system cannot even do that, a rename over an empty file just
// created exclusively at the name (a crash in between leaves that empty
// file). False with errno EEXIST when the name is taken.
bool rename_without_replacing(int at, const std::string &from, const std::string &to) {
    if (::renameat2(at, from.c_str(), at, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
    FileDescriptor placeholder = open_file_at(at, to.c_str(),
                                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY,
                                              0600);
    if (!placeholder.valid() || !placeholder.close()) return false;
    if (::renameat(at, from.c_str(), at, to.c_str()) == 0) return true;
    int saved = errno;
    ::unlinkat(at, to.c_str(), 0);
    errno = saved;
    return false;
}

}  // namespace

bool NewFile::link_into_place() {
    if (!temporary_.empty()) {
        // link() never replaces: a name that appeared meanwhile is EEXIST.
        bool linked = ::linkat(at(), temporary_.c_str(), at(), path_.c_str(), 0) == 0;
        if (!linked && links_refused(errno) && rename_without_replacing(at(), temporary_, path_)) {
            drop_temporary();  // the temporary is the file now
            return true;
        }
        int saved = errno;
        ::unlinkat(at(), temporary_.c_str(), 0);
        drop_temporary();
        errno = saved;
        return linked;
    }
    return link_unnamed_at(path_);
}

bool NewFile::link_unnamed_at(const std::string &name) {
    // Straight from the descriptor where the kernel lets this process (its
    // own file since Linux 6.10, or with CAP_DAC_READ_SEARCH); else through
    // the descriptor's name under /proc, a lookup that costs a tenth of a
    // --get-all of small files.
    if (::linkat(file_.get(), "", at(), name.c_str(), AT_EMPTY_PATH) == 0) return true;
    if (errno != ENOENT) return false;
    std::string self = "/proc/self/fd/" + std::to_string(file_.get());
    return ::linkat(AT_FDCWD, self.c_str(), at(), name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

bool NewFile::publish(DirectoryFlush flush) {
    // A failed fsync is never retried (see sync_directory).
    if (::fsync(file_.get()) != 0) return false;
    return publish_flushed(flush);
}

bool NewFile::flush_directory() const {
    if (directory_ == nullptr) return sync_directory(parent_directory(path_));
    return ::fsync(directory_->get()) == 0;
}

bool NewFile::replace_into_place(DirectoryFlush flush) {
    // An unnamed file gets a hidden name only now, for the rename.
    for (int attempt = 0; temporary_.empty() && attempt < kHiddenNameAttempts; ++attempt) {
        const std::string hidden = hidden_temporary_name(path_, attempt);
        if (link_unnamed_at(hidden)) {
            temporary_ = hidden;
            live_.hold(at(), temporary_);
        } else if (errno != EEXIST) {
            return false;
        }
    }
    if (temporary_.empty()) return false;
    if (!file_.close() || ::renameat(at(), temporary_.c_str(), at(), path_.c_str()) != 0)
        return false;
    drop_temporary();  // the temporary is the file now
    placed_ = true;
    return flush == DirectoryFlush::kByCaller || flush_directory();
}

bool NewFile::publish_flushed(DirectoryFlush flush) {
    if (replacing_) return replace_into_place(flush);
    if (!link_into_place()) return false;
    bool flushed = flush == DirectoryFlush::kByCaller || flush_directory();
    if (!file_.close() || !flushed) {
        int saved = errno;
        ::unlinkat(at(), path_.c_str(), 0);
        errno = saved;
        return false;
    }
    return true;
}

void NewFile::drop_temporary() {
    temporary_.clear();
    live_.forget();
}

NewFile::~NewFile() {
    if (!temporary_.empty()) ::unlinkat(at(), temporary_.c_str(), 0);
}

}  // namespace kuvo
