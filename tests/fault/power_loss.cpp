// Test-only preload library: a disk that loses power. It keeps, for one
// folder, what the program's flushes made durable: per file the bytes and
// the length that a flush of it put on disk (fsync, fdatasync, a write to a
// file opened O_SYNC or O_DSYNC, syncfs, sync), per folder the names that a
// flush of that folder put there. At a chosen flush it rebuilds the folder
// from those alone, as a power cut at that moment would leave it: data never
// flushed is gone, and a name never flushed is gone or leads where it led at
// the folder's last flush. Loaded with LD_PRELOAD by the power-loss sweep;
// the program itself has no hook.
//
//   KUVO_POWER_ROOT    the folder modelled (the program's home and working
//                      folder lie inside it). Everything in it when the
//                      program starts counts as on disk.
//   KUVO_POWER_IMAGE   an empty folder; the rebuilt one is written into it
//                      as IMAGE/root
//   KUVO_POWER_CUT     N: the power goes right before the program's Nth
//                      durability call: the image is written and the
//                      process killed (SIGKILL). 0, or more than the
//                      program makes: the image is written as it exits.
//   KUVO_POWER_LOG     a file that gets a line for each durability call
//                      ("N CALL PATH", PATH relative to the root, or the
//                      descriptor's own name outside it) and "exit" last
//   KUVO_POWER_KERNEL  the release uname reports, for the paths the program
//                      takes on an older kernel
//   KUVO_POWER_RING    1: the kernel's io_uring is let through, and the
//                      flushes handed to it are durability calls too (see
//                      io_uring_submit below); otherwise it is refused
//
// What is not a durability call: sync_file_range (it starts or waits for
// writeback of data only; no metadata and no device cache is flushed), and
// renames, links and removals, which change names only in memory until
// their folder is flushed. The model is the strictest a POSIX file system
// allows: ext4 in ordered mode keeps more, never less.
//
// The model is one process's: a program it starts takes the disk as it finds
// it. Unless KUVO_POWER_RING says otherwise, the kernel's io_uring is
// refused (ENOSYS), as the fault library does, and the program takes its
// path without a ring. Let through, the ring's flushes are seen where the
// program hands them over: a flush run by a kernel worker passes through no
// call seen here.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <liburing.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

#define REAL(name) (reinterpret_cast<decltype(&::name)>(dlsym(RTLD_NEXT, #name)))

// An inode as the model knows it: a number the file system may give again
// once the inode is gone, so each birth seen here counts as a new one.
struct Id {
    dev_t device = 0;
    ino_t inode = 0;
    unsigned birth = 0;
    bool operator<(const Id &other) const {
        return std::tie(device, inode, birth) < std::tie(other.device, other.inode, other.birth);
    }
};

struct Name {
    std::string name;
    mode_t mode = 0;  // type and permissions
    Id id;
    std::string link;  // a symbolic link's target
};

// What a flush makes durable; merged into the model once the flush
// succeeded.
struct Durable {
    std::map<Id, std::string> contents;
    std::map<Id, std::vector<Name>> folders;
    void merge(Durable &&other) {
        for (auto &[id, bytes] : other.contents) contents[id] = std::move(bytes);
        for (auto &[id, names] : other.folders) folders[id] = std::move(names);
    }
};

struct Model {
    std::mutex lock;
    std::string root, image, log;
    long cut = 0;
    long calls = 0;
    bool image_written = false;
    Id root_id;
    std::map<std::pair<dev_t, ino_t>, unsigned> births;
    Durable durable;
    std::set<int> synchronous;  // descriptors opened O_SYNC or O_DSYNC
};

Model *the_model = nullptr;

// The model's lock, with room for the descriptors of its own it opens
// meanwhile: a program at its limit (a batch of new files holding a
// quarter of them, a test's small limit) must not make the model miss a
// file. The soft limit is raised to the hard one while the lock is held.
class Held {
public:
    explicit Held(Model &m) : held_(m.lock) {
        raised_ = getrlimit(RLIMIT_NOFILE, &saved_) == 0 && saved_.rlim_cur < saved_.rlim_max;
        if (raised_) {
            rlimit more{saved_.rlim_max, saved_.rlim_max};
            raised_ = setrlimit(RLIMIT_NOFILE, &more) == 0;
        }
    }
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
    ~Held() {
        if (raised_) setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    std::lock_guard<std::mutex> held_;
    rlimit saved_{};
    bool raised_ = false;
};

bool refuse_ring() {
    const char *ring = std::getenv("KUVO_POWER_RING");
    return std::getenv("KUVO_POWER_ROOT") != nullptr && (ring == nullptr || std::strcmp(ring, "1"));
}

Id id_of(Model &m, const struct stat &info) {
    auto found = m.births.find({info.st_dev, info.st_ino});
    return {info.st_dev, info.st_ino, found == m.births.end() ? 0u : found->second};
}

void born(Model &m, const struct stat &info) { ++m.births[{info.st_dev, info.st_ino}]; }

std::string read_all(int fd) {
    std::string bytes;
    char buffer[1 << 16];
    for (off_t at = 0;;) {
        ssize_t n = REAL(pread)(fd, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.append(buffer, static_cast<size_t>(n));
        at += n;
    }
    return bytes;
}

// The bytes of a file the process holds open, through a descriptor of the
// model's own: the program's may be open for writing only.
std::string contents_of_descriptor(int fd) {
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    int own = REAL(open)(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (own < 0) return {};
    std::string bytes = read_all(own);
    REAL(close)(own);
    return bytes;
}

std::vector<Name> names_in(Model &m, int folder) {
    std::vector<Name> names;
    int own = REAL(openat)(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *dir = own >= 0 ? fdopendir(own) : nullptr;
    if (dir == nullptr) return names;
    while (const dirent *entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        struct stat info;
        if (fstatat(dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        Name name{entry->d_name, info.st_mode, id_of(m, info), {}};
        if (S_ISLNK(info.st_mode)) {
            char target[4096];
            ssize_t n = readlinkat(dirfd(dir), entry->d_name, target, sizeof target);
            if (n > 0) name.link.assign(target, static_cast<size_t>(n));
        }
        names.push_back(std::move(name));
    }
    closedir(dir);
    return names;
}

// Everything in the folder `folder` and below it, as a flush of the whole
// file system makes it durable.
void take_tree(Model &m, int folder, const Id &id, Durable &out) {
    std::vector<Name> names = names_in(m, folder);
    for (const Name &name : names) {
        if (S_ISREG(name.mode)) {
            int fd = REAL(openat)(folder, name.name.c_str(),
                                  O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
            if (fd < 0) continue;
            out.contents[name.id] = read_all(fd);
            REAL(close)(fd);
        } else if (S_ISDIR(name.mode)) {
            int fd = REAL(openat)(folder, name.name.c_str(),
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) continue;
            take_tree(m, fd, name.id, out);
            REAL(close)(fd);
        }
    }
    out.folders[id] = std::move(names);
}

// What a flush of the descriptor `fd` makes durable: a file's bytes and
// length, or a folder's names.
Durable take_descriptor(Model &m, int fd) {
    Durable out;
    struct stat info;
    if (fstat(fd, &info) != 0 || info.st_dev != m.root_id.device) return out;
    if (S_ISREG(info.st_mode)) out.contents[id_of(m, info)] = contents_of_descriptor(fd);
    if (S_ISDIR(info.st_mode)) out.folders[id_of(m, info)] = names_in(m, fd);
    return out;
}

// What syncfs or sync makes durable: every file and name under the root,
// and every file the process holds open there, named or not (a file made
// with O_TMPFILE gets its name only after its flush).
Durable take_everything(Model &m) {
    Durable out;
    int root = REAL(open)(m.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root >= 0) {
        take_tree(m, root, m.root_id, out);
        REAL(close)(root);
    }
    DIR *descriptors = opendir("/proc/self/fd");
    if (descriptors == nullptr) return out;
    while (const dirent *entry = readdir(descriptors)) {
        int fd = std::atoi(entry->d_name);
        struct stat info;
        if (entry->d_name[0] == '.' || fd == dirfd(descriptors) || fstat(fd, &info) != 0 ||
            !S_ISREG(info.st_mode) || info.st_dev != m.root_id.device)
            continue;
        out.contents[id_of(m, info)] = contents_of_descriptor(fd);
    }
    closedir(descriptors);
    return out;
}

void write_whole(int fd, const std::string &bytes) {
    for (size_t done = 0; done < bytes.size();) {
        ssize_t n = REAL(write)(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Lays out the folder `id` at `path` as its last flush left it; a folder
// never flushed since its birth is empty.
void rebuild(Model &m, const std::string &path, const Id &id, mode_t mode) {
    REAL(mkdir)(path.c_str(), 0700);
    auto folder = m.durable.folders.find(id);
    if (folder != m.durable.folders.end())
        for (const Name &name : folder->second) {
            const std::string at = path + "/" + name.name;
            if (S_ISDIR(name.mode)) {
                rebuild(m, at, name.id, name.mode);
            } else if (S_ISLNK(name.mode)) {
                if (REAL(symlink)(name.link.c_str(), at.c_str()) != 0) continue;
            } else if (S_ISREG(name.mode)) {
                int fd = REAL(open)(at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                if (fd < 0) continue;
                auto bytes = m.durable.contents.find(name.id);
                if (bytes != m.durable.contents.end()) write_whole(fd, bytes->second);
                fchmod(fd, name.mode & 07777);
                REAL(close)(fd);
            }
        }
    chmod(path.c_str(), mode & 07777);
}

void write_image(Model &m) {
    if (m.image_written) return;
    m.image_written = true;
    rebuild(m, m.image + "/root", m.root_id, S_IFDIR | 0700);
}

void log_line(Model &m, const std::string &line) {
    if (m.log.empty()) return;
    int fd = REAL(open)(m.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    write_whole(fd, line + "\n");
    REAL(close)(fd);
}

std::string shown_path(Model &m, int fd) {
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    char target[4096];
    ssize_t n = readlink(self.c_str(), target, sizeof target);
    if (n <= 0) return "?";
    std::string path(target, static_cast<size_t>(n));
    // A file made with O_TMPFILE shows as "FOLDER/#INODE (deleted)".
    size_t unnamed = path.rfind("/#");
    if (unnamed != std::string::npos && path.ends_with(" (deleted)"))
        path = path.substr(0, unnamed) + "/(unnamed)";
    if (path == m.root) return ".";
    if (path.starts_with(m.root + "/")) return path.substr(m.root.size() + 1);
    return path;
}

// Counts a durability call about to be made, and cuts the power there if it
// is the chosen one.
void durability_call(Model &m, const char *call, int fd) {
    ++m.calls;
    log_line(m, std::to_string(m.calls) + " " + call + " " + (fd >= 0 ? shown_path(m, fd) : "-"));
    if (m.calls != m.cut) return;
    write_image(m);
    raise(SIGKILL);
}

// A flush: counted (and perhaps the power cut) before it is made, what it
// covers taken then, and kept only if the flush succeeded.
template <class Flush, class Take>
int flush(const char *call, int fd, Flush real_flush, Take take) {
    Model *m = the_model;
    if (m == nullptr) return real_flush();
    Durable taken;
    {
        Held held(*m);
        durability_call(*m, call, fd);
        taken = take(*m);
    }
    int result = real_flush();
    if (result == 0) {
        std::lock_guard<std::mutex> held(m->lock);
        m->durable.merge(std::move(taken));
    }
    return result;
}

// A new inode at the descriptor or name: what the model kept of an earlier
// inode with the same number is not its.
void note_birth(int fd) {
    Model *m = the_model;
    struct stat info;
    if (m == nullptr || fd < 0 || fstat(fd, &info) != 0) return;
    std::lock_guard<std::mutex> held(m->lock);
    born(*m, info);
}

void note_birth_at(int folder, const char *path) {
    Model *m = the_model;
    struct stat info;
    if (m == nullptr || fstatat(folder, path, &info, AT_SYMLINK_NOFOLLOW) != 0) return;
    std::lock_guard<std::mutex> held(m->lock);
    born(*m, info);
}

bool creates(int flags) { return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE; }

// An open seen by the model: a new inode is a birth, and a synchronous
// descriptor makes each write durable.
int opened(int fd, int flags, bool existed) {
    Model *m = the_model;
    if (m == nullptr || fd < 0) return fd;
    if ((flags & O_TMPFILE) == O_TMPFILE || ((flags & O_CREAT) && !existed)) note_birth(fd);
    std::lock_guard<std::mutex> held(m->lock);
    if (flags & (O_SYNC | O_DSYNC)) {
        m->synchronous.insert(fd);
    } else {
        m->synchronous.erase(fd);
    }
    return fd;
}

bool exists_at(int folder, const char *path, int flags) {
    struct stat info;
    return the_model != nullptr && (flags & O_CREAT) && fstatat(folder, path, &info, 0) == 0;
}

bool is_synchronous(int fd) {
    Model *m = the_model;
    if (m == nullptr) return false;
    std::lock_guard<std::mutex> held(m->lock);
    return m->synchronous.count(fd) != 0;
}

// A write through O_SYNC or O_DSYNC is a write and its flush in one: counted
// before it is made, and what it wrote durable once it returned.
template <class Write>
ssize_t write_and_flush(int fd, Write real_write) {
    if (!is_synchronous(fd)) return real_write();
    Model &m = *the_model;
    {
        Held held(m);
        durability_call(m, "synchronous-write", fd);
    }
    ssize_t written = real_write();
    if (written >= 0) {
        Held held(m);
        m.durable.merge(take_descriptor(m, fd));
    }
    return written;
}

__attribute__((constructor)) void start_model() {
    const char *root = std::getenv("KUVO_POWER_ROOT");
    const char *image = std::getenv("KUVO_POWER_IMAGE");
    if (root == nullptr || image == nullptr) return;
    auto *m = new Model;  // lives until the process ends, past every destructor
    char *resolved = realpath(root, nullptr);
    m->root = resolved != nullptr ? resolved : root;
    std::free(resolved);
    m->image = image;
    if (const char *log = std::getenv("KUVO_POWER_LOG")) m->log = log;
    if (const char *cut = std::getenv("KUVO_POWER_CUT")) m->cut = std::atol(cut);
    struct stat info;
    if (stat(m->root.c_str(), &info) != 0) return;
    m->root_id = id_of(*m, info);
    int fd = REAL(open)(m->root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    take_tree(*m, fd, m->root_id, m->durable);
    REAL(close)(fd);
    the_model = m;
}

__attribute__((destructor)) void stop_model() {
    Model *m = the_model;
    if (m == nullptr) return;
    Held held(*m);
    log_line(*m, "exit");
    write_image(*m);
}

}  // namespace

extern "C" {

#define MODE_ARGUMENT(flags, mode)         \
    do {                                   \
        if (creates(flags)) {              \
            va_list args;                  \
            va_start(args, flags);         \
            (mode) = va_arg(args, mode_t); \
            va_end(args);                  \
        }                                  \
    } while (0)

int open(const char *path, int flags, ...) {
    mode_t mode = 0;
    MODE_ARGUMENT(flags, mode);
    bool existed = exists_at(AT_FDCWD, path, flags);
    return opened(REAL(open)(path, flags, mode), flags, existed);
}

int open64(const char *path, int flags, ...) __attribute__((alias("open")));

int openat(int folder, const char *path, int flags, ...) {
    mode_t mode = 0;
    MODE_ARGUMENT(flags, mode);
    bool existed = exists_at(folder, path, flags);
    return opened(REAL(openat)(folder, path, flags, mode), flags, existed);
}

int openat64(int folder, const char *path, int flags, ...) __attribute__((alias("openat")));

int creat(const char *path, mode_t mode) { return open(path, O_WRONLY | O_CREAT | O_TRUNC, mode); }

int mkdir(const char *path, mode_t mode) {
    int result = REAL(mkdir)(path, mode);
    if (result == 0) note_birth_at(AT_FDCWD, path);
    return result;
}

int mkdirat(int folder, const char *path, mode_t mode) {
    int result = REAL(mkdirat)(folder, path, mode);
    if (result == 0) note_birth_at(folder, path);
    return result;
}

int symlink(const char *target, const char *path) {
    int result = REAL(symlink)(target, path);
    if (result == 0) note_birth_at(AT_FDCWD, path);
    return result;
}

int symlinkat(const char *target, int folder, const char *path) {
    int result = REAL(symlinkat)(target, folder, path);
    if (result == 0) note_birth_at(folder, path);
    return result;
}

int close(int fd) {
    if (Model *m = the_model) {
        std::lock_guard<std::mutex> held(m->lock);
        m->synchronous.erase(fd);
    }
    return REAL(close)(fd);
}

int fsync(int fd) {
    return flush(
        "fsync", fd, [fd] { return REAL(fsync)(fd); },
        [fd](Model &m) { return take_descriptor(m, fd); });
}

int fdatasync(int fd) {
    return flush(
        "fdatasync", fd, [fd] { return REAL(fdatasync)(fd); },
        [fd](Model &m) { return take_descriptor(m, fd); });
}

int syncfs(int fd) {
    return flush(
        "syncfs", fd, [fd] { return REAL(syncfs)(fd); }, take_everything);
}

void sync(void) {
    flush(
        "sync", -1,
        [] {
            REAL(sync)();
            return 0;
        },
        take_everything);
}

ssize_t write(int fd, const void *buffer, size_t count) {
    return write_and_flush(fd, [&] { return REAL(write)(fd, buffer, count); });
}

ssize_t pwrite64(int fd, const void *buffer, size_t count, off_t offset) {
    return write_and_flush(fd, [&] { return REAL(pwrite64)(fd, buffer, count, offset); });
}

ssize_t pwrite(int fd, const void *buffer, size_t count, off_t offset)
    __attribute__((alias("pwrite64")));

int uname(struct utsname *name) {
    int result = REAL(uname)(name);
    const char *release = std::getenv("KUVO_POWER_KERNEL");
    if (result == 0 && release != nullptr)
        std::snprintf(name->release, sizeof name->release, "%s", release);
    return result;
}

// The program sets its rings up through liburing, whose own system calls
// cannot be interposed, so its set-up is.
int io_uring_queue_init(unsigned entries, struct io_uring *ring, unsigned flags) {
    if (refuse_ring()) return -ENOSYS;
    using Init = int (*)(unsigned, struct io_uring *, unsigned);
    return reinterpret_cast<Init>(dlsym(RTLD_NEXT, "io_uring_queue_init"))(entries, ring, flags);
}

// The requests the program hands to a ring it may use: each flush among them
// (IORING_OP_FSYNC, of the data alone or not) is a durability call, counted
// (and perhaps the power cut) as it is handed over. It is modelled as run
// at once: made here, before the kernel gets it, so that it makes durable
// what the file holds as it is handed over, and never more than the
// program can have waited for. The kernel's worker then flushes once more
// and finds nothing new; its result is the one the program sees. Requests
// wait between io_uring_get_sqe and this call in liburing's own ring,
// from sqe_head to sqe_tail.
int io_uring_submit(struct io_uring *ring) {
    for (unsigned at = ring->sq.sqe_head; the_model != nullptr && at != ring->sq.sqe_tail; ++at) {
        const io_uring_sqe &request = ring->sq.sqes[at & ring->sq.ring_mask];
        if (request.opcode != IORING_OP_FSYNC) continue;
        const int fd = request.fd;
        const bool data_only = (request.fsync_flags & IORING_FSYNC_DATASYNC) != 0;
        flush(
            data_only ? "ring-fdatasync" : "ring-fsync", fd,
            [fd, data_only] { return data_only ? REAL(fdatasync)(fd) : REAL(fsync)(fd); },
            [fd](Model &m) { return take_descriptor(m, fd); });
    }
    using Submit = int (*)(struct io_uring *);
    return reinterpret_cast<Submit>(dlsym(RTLD_NEXT, "io_uring_submit"))(ring);
}

// The same for a ring set up through syscall(2). The six arguments are
// passed on whatever the call takes.
long syscall(long number, ...) {
    va_list args;
    va_start(args, number);
    long a = va_arg(args, long), b = va_arg(args, long), c = va_arg(args, long);
    long d = va_arg(args, long), e = va_arg(args, long), f = va_arg(args, long);
    va_end(args);
    if (number == SYS_io_uring_setup && refuse_ring()) return errno = ENOSYS, -1;
    return REAL(syscall)(number, a, b, c, d, e, f);
}

}  // extern "C"
