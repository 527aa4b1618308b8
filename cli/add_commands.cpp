// --add and --add-all: files, folders and standard input into the wallet.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "change_set.hpp"
#include "commands.hpp"
#include "console.hpp"
#include "entry_key.hpp"
#include "folder_reader.hpp"
#include "folder_tree.hpp"
#include "held_names.hpp"
#include "mirror.hpp"
#include "posix_file.hpp"
#include "processors.hpp"
#include "progress.hpp"
#include "safe_name.hpp"
#include "tree_items.hpp"

namespace {

using kuvo::Directory;
using kuvo::FileDescriptor;

// Says why a value (of the file `shown`, if there is one) could not be
// added, from the errno of its failure.
void report_not_added(int error, const std::string &shown) {
    const char *words = error == ENOMEM  ? "failed to allocate memory"
                        : error == EFBIG ? "file too large for the wallet"
                                         : "failed to add file to the wallet";
    if (shown.empty()) {
        say(words);
    } else {
        say_about(words, shown,
                  error != 0 && error != ENOMEM && error != EFBIG ? std::strerror(error) : nullptr);
    }
}

// True when the file open at `fd` is no longer as `before` found it (cut
// short or rewritten meanwhile): a read that ended early then met that
// change, not a failing disk.
bool changed_since(int fd, const struct stat &before) {
    struct stat now;
    return ::fstat(fd, &now) == 0 && !kuvo::same_file_unchanged(before, now);
}

// Why a file cannot be read as a value: the system's reason, or what it is.
const char *unreadable_reason(int error, const struct stat &info, bool opened) {
    if (!opened) return std::strerror(error);
    return S_ISDIR(info.st_mode) ? std::strerror(EISDIR) : "not a regular file";
}

// How an add is made: a name held already is refused (a skip in a folder,
// a failure for one file) unless entries of the same name are replaced
// (left alone when they hold the same bytes).
unsigned add_flags(const Key &key, bool replace) {
    return (replace ? WALLET_REPLACE : WALLET_NEW_KEY) | (key.path ? WALLET_PATH_KEY : 0);
}

// What an add says once the save has shown what became of it: `held` is
// what a name held already means for the command. `changed` tells whether
// the file changed while it was read (a read that ended early then met
// that change, not a failing disk).
ChangeSet::Report add_report(const Key &key, const std::string &shown, Result held,
                             std::function<bool()> changed = nullptr) {
    return [name = std::string(key.name), shown, held, changed](int outcome, int error) {
        if (outcome == WALLET_CHANGE_HELD) {
            print_quoted("wallet already has \"%s\" entry\n", name.c_str());
            return held;
        }
        if (outcome != WALLET_CHANGE_FAILED) return Result::kDone;
        if (changed && changed()) {
            say_about("file changed while being read", shown);
        } else {
            report_not_added(error, shown);
        }
        return Result::kFailed;
    };
}

// Puts an add of what `fd` delivers (kept open by `keep` until the save)
// under `key`. 0, or 1 after saying why not.
int put_add_from_fd(ChangeSet &changes, int fd, const Key &key, bool replace,
                    const std::string &shown) {
    if (wallet_batch_add_from_fd(changes.batch(), key.name, key.size, fd,
                                 add_flags(key, replace)) == WALLET_OK)
        return 0;
    report_not_added(errno, shown);
    return 1;
}

// A file of a folder, opened again when the save comes to its value, and
// only if it is still the file that was listed.
struct FileBelow {
    int at;
    std::string name;
    struct stat listed;
    int open_error = 0;  // why it could not be opened then
};

int open_file_below(void *data, size_t) {
    auto *file = static_cast<FileBelow *>(data);
    struct stat info {};
    bool opened = false;
    FileDescriptor fd = kuvo::open_regular_file_below(file->at, file->name.c_str(), info, opened);
    if (fd.valid() && !kuvo::same_file_unchanged(file->listed, info)) {
        errno = ESTALE;
        return -1;
    }
    if (!fd.valid()) file->open_error = opened ? ENOENT : errno;
    return fd.release();
}

// The bytes of files read ahead that a batch holds at most: beyond them a
// file is read again when the save comes to it, so that memory stays
// bounded whatever the folder holds.
constexpr size_t kMostHeldBytes = size_t{16} << 20;

// Puts one file of a folder (`file.name` below the directory `at`, shown
// as `shown`) into the batch under `key`: the bytes read ahead while the
// batch may hold more, else the file itself, opened here to find what it
// is and again when the save comes to it. Out of descriptors, the file is
// opened again once `ahead` has given back those its readers held.
// `info` is told the file's status; false when nothing was put.
bool put_file_below(ChangeSet &changes, int at, FolderReader::File &file, const Key &key,
                    bool replace, const std::string &shown, FolderReader &ahead, size_t &held_bytes,
                    struct stat &info) {
    const unsigned flags = add_flags(key, replace);
    if (file.read && held_bytes + file.bytes.size() <= kMostHeldBytes) {
        held_bytes += file.bytes.size();
        info = file.info;
        if (wallet_batch_add(changes.batch(), key.name, key.size, file.bytes.data(),
                             static_cast<uint32_t>(file.bytes.size()), flags) != WALLET_OK) {
            changes.say_in_order([shown, error = errno] { report_not_added(error, shown); }, true);
            return false;
        }
        changes.report_last(add_report(key, shown, Result::kSkipped));
        return true;
    }
    bool opened = false;
    auto open = [&] { return kuvo::open_regular_file_below(at, file.name.c_str(), info, opened); };
    auto fd = std::make_shared<FileDescriptor>(open());
    if (!fd->valid() && !opened && (errno == EMFILE || errno == ENFILE) &&
        ahead.give_back_descriptors())
        *fd = open();
    if (!fd->valid()) {
        const std::string reason = unreadable_reason(errno, info, opened);
        changes.say_in_order(
            [shown, reason] {
                say_about("failed to open file for reading", shown, reason.c_str());
            },
            true);
        return false;
    }
    if (static_cast<uint64_t>(info.st_size) > UINT32_MAX) {
        changes.say_in_order([shown] { say_about("file too large for the wallet", shown); }, true);
        return false;
    }
    int put = WALLET_OK;
    if (info.st_size == 0) {
        // A file that reports no size (the kernel's /proc and /sys files,
        // some FUSE file systems) may hold bytes all the same: it is read
        // to its end as standard input is, up to the largest value.
        changes.keep(fd);
        put = wallet_batch_add_from_fd(changes.batch(), key.name, key.size, fd->get(), flags);
        if (put == WALLET_OK) changes.report_last(add_report(key, shown, Result::kSkipped));
    } else {
        // One descriptor at a time: the file is opened again when the save
        // reads it.
        auto below = std::make_shared<FileBelow>(FileBelow{at, file.name, info});
        changes.keep(below);
        put = wallet_batch_add_from_opener(changes.batch(), key.name, key.size,
                                           static_cast<uint32_t>(info.st_size), open_file_below,
                                           below.get(), flags);
        ChangeSet::Report changed = add_report(key, shown, Result::kSkipped, [] { return true; });
        if (put == WALLET_OK)
            changes.report_last([below, shown, changed](int outcome, int error) {
                if (outcome != WALLET_CHANGE_FAILED || below->open_error == 0)
                    return changed(outcome, error);
                say_about("failed to open file for reading", shown,
                          std::strerror(below->open_error));
                return Result::kFailed;
            });
    }
    if (put == WALLET_OK) return true;
    changes.say_in_order([shown, error = errno] { report_not_added(error, shown); }, true);
    return false;
}

// Puts `put` (which puts an item of `path` into the batch) and says in
// order why it was refused.
template <class Put>
bool put_item(ChangeSet &changes, const std::string &path, Put put) {
    errno = 0;
    if (put() == WALLET_OK) return true;
    changes.say_in_order([path, error = errno] { report_not_added(error, path); }, true);
    return false;
}

// The folders and links of a tree, each under its path below the folder
// (`shown` names it in messages); without `replace`, those the wallet
// holds already (`held`) are left as they are.
void put_found_items(ChangeSet &changes, const std::string &shown,
                     const std::vector<FoundItem> &items, const HeldNames &held) {
    for (const FoundItem &item : items) {
        const std::string path = shown + item.path;
        if (!wallet_is_path_key(item.path.c_str(), static_cast<uint32_t>(item.path.size() + 1))) {
            changes.say_in_order(
                [path] {
                    say_about("failed to open file for reading", path, std::strerror(ENAMETOOLONG));
                },
                true);
            continue;
        }
        if (held.holds_item(item.kind, item.path)) continue;
        put_item(changes, path, [&] { return keep_found_item(changes.batch(), item); });
    }
}

// Threads that read a folder ahead of the wallet: a few, leaving this one
// its own processor; none on a single processor.
unsigned reader_threads() { return std::min(kuvo::usable_processors() - 1, 4u); }

}  // namespace

int open_file_to_add(const Invocation &run, CommandInput &input) {
    if (run.options.from_stdin) return 0;
    const char *path = run.arguments[0];
    bool opened = false;
    input.file = kuvo::open_regular_file(AT_FDCWD, path, input.file_info, opened);
    if (!input.file.valid()) {
        say_about("failed to open file for reading", path,
                  unreadable_reason(errno, input.file_info, opened));
        return 1;
    }
    if (static_cast<uint64_t>(input.file_info.st_size) > UINT32_MAX) {
        say_about("file too large for the wallet", path);
        return 1;
    }
    return 0;
}

int open_folder_to_add(const Invocation &run, CommandInput &input) {
    const char *folder = run.arguments[0];
    input.folder = std::make_unique<Directory>(folder);
    if (input.folder->get() != nullptr) return 0;
    say_about("failed to open directory for reading", folder, std::strerror(errno));
    return 1;
}

// The key of --add's argument: its base name; replacing, a path names the
// tree entry of that path where the wallet holds trees.
int key_to_add(ChangeSet &changes, const char *argument, bool replace, Key &key) {
    if (replace) return changes.key_named_by(argument, key);
    key = key_of(argument);
    return 0;
}

int add_file(ChangeSet &changes, const char *path, bool replace, FileDescriptor &file,
             const struct stat &info) {
    Key key;
    if (key_to_add(changes, path, replace, key) != 0 ||
        put_add_from_fd(changes, file.get(), key, replace, path) != 0)
        return 1;
    const int fd = file.get();
    changes.report_last(
        add_report(key, path, Result::kFailed, [fd, info] { return changed_since(fd, info); }));
    return 0;
}

int add_standard_input(ChangeSet &changes, const char *name, bool replace) {
    Key key;
    if (key_to_add(changes, name, replace, key) != 0) return 1;
    // A pipe of 1 MiB instead of 64 KiB: a sixteenth of the reads and of
    // the switches between the writer and this program (only a hint: a
    // pipe that cannot grow stays as it is).
    ::fcntl(STDIN_FILENO, F_SETPIPE_SZ, 1 << 20);
    if (put_add_from_fd(changes, STDIN_FILENO, key, replace, "") != 0) return 1;
    changes.report_last(add_report(key, "", Result::kFailed));
    return 0;
}

int add_folder(ChangeSet &changes, const char *folder, Directory &dir, const Options &options) {
    const bool replace = options.replace, recursive = options.recursive;
    // Every name is opened relative to the folder already open, never
    // looked up from the root again, and no link on the way is followed.
    const int at = ::dirfd(dir.get());
    const std::string shown = std::string(folder) + (std::string(folder).ends_with('/') ? "" : "/");
    TreeListing tree = list_tree(dir, shown, recursive);
    // A tree added again leaves the entries and items it holds already as
    // they are, their bits and times too: what it holds is read first.
    HeldNames held;
    if (recursive && !replace && held.learn(changes, tree) != 0) return 1;
    // A mirror drops what none of the names listed stands for.
    const std::vector<std::string> listed = options.mirror ? tree.files
                                                           : std::vector<std::string>();
    FolderReader files(at, std::move(tree.files), reader_threads());
    ProgressLine progress("adding " + safe_name(folder), ProgressLine::Unit::kFiles);
    progress.show(0, files.size());
    size_t next_note = 0, held_bytes = 0;
    auto say_notes_before = [&](size_t file) {
        for (; next_note < tree.notes.size() && tree.notes[next_note].before <= file; ++next_note)
            changes.say_in_order(tree.notes[next_note].message, tree.notes[next_note].failed);
    };
    for (size_t i = 0; i < files.size(); ++i) {
        say_notes_before(i);
        FolderReader::File &file = files.take_next();
        const std::string path = shown + file.name;
        Key key{file.name.c_str(), static_cast<uint32_t>(file.name.size() + 1),
                file.name.find('/') != std::string::npos};
        if (key.path && !wallet_is_path_key(key.name, key.size)) {
            changes.say_in_order(
                [path] {
                    say_about("failed to open file for reading", path, std::strerror(ENAMETOOLONG));
                },
                true);
            continue;
        }
        if (held.holds_entry(file.name)) {
            const std::string name = file.name;
            changes.say_in_order(
                [name] { print_quoted("wallet already has \"%s\" entry\n", name.c_str()); }, false);
            continue;
        }
        struct stat info {};
        // A tree keeps its files' bits and times.
        if (put_file_below(changes, at, file, key, replace, path, files, held_bytes, info) &&
            recursive)
            put_item(changes, path, [&] { return keep_file_item(changes.batch(), key, info); });
        progress.show(i + 1, files.size());
    }
    say_notes_before(files.size());
    put_found_items(changes, shown, tree.items, held);
    if (options.mirror && drop_what_is_gone(changes, listed, tree) != 0) return 1;
    return 0;  // a name taken is a skip, not a failure; failures are said in order
}

int add_command(const Invocation &run) {
    const Options &o = run.options;
    if (o.from_stdin) return add_standard_input(*run.changes, run.arguments[0], o.replace);
    return add_file(*run.changes, run.arguments[0], o.replace, run.input->file,
                    run.input->file_info);
}

int add_all_command(const Invocation &run) {
    return add_folder(*run.changes, run.arguments[0], *run.input->folder, run.options);
}
