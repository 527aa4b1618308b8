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
#include <string>
#include <vector>

#include "commands.hpp"
#include "console.hpp"
#include "entry_key.hpp"
#include "folder_reader.hpp"
#include "folder_tree.hpp"
#include "mirror.hpp"
#include "posix_file.hpp"
#include "processors.hpp"
#include "progress.hpp"
#include "safe_name.hpp"
#include "tree_items.hpp"

namespace {

using kuvo::Directory;
using kuvo::FileDescriptor;

// Says why a value (of the file `shown`, if there is one) could not be added.
void report_not_added(int status, int error, const std::string &shown) {
    const char *words = status == WALLET_OUT_OF_MEMORY      ? "failed to allocate memory"
                        : status == WALLET_INVALID_ARGUMENT ? "file too large for the wallet"
                                                            : "failed to add file to the wallet";
    if (shown.empty()) {
        say(words);
    } else {
        say_about(words, shown,
                  status == WALLET_FILE_OPEN_FAILED && error != 0 ? std::strerror(error) : nullptr);
    }
}

// Whether `key` may be added: a name held already is refused (unless it is
// to be replaced).
bool may_add(wallet_handle *handle, const Key &key, bool replace) {
    if (replace || !wallet_has_entry(handle, key.name, key.size)) return true;
    print_quoted("wallet already has \"%s\" entry\n", key.name);
    return false;
}

// Stores the rest of `fd` under `key` (WALLET_REPLACE in `flags`: replacing
// an entry of that key unless it holds the same bytes already, and then
// nothing changes). `shown` names the file in a message.
Result add_from_stream(wallet_handle *handle, int fd, const Key &key, unsigned flags,
                       const std::string &shown) {
    errno = 0;
    if (key.path) flags |= WALLET_PATH_KEY;
    int status = wallet_add_entry_from_stream(handle, key.name, key.size, fd, flags, nullptr);
    if (status == WALLET_OK) return Result::kDone;
    report_not_added(status, errno, shown);
    return Result::kFailed;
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

// Adds the regular file open at `file` (`info` as it was when opened) under
// `key`; `shown` names it in a message.
Result add_opened_file(wallet_handle *handle, int file, const struct stat &info, const Key &key,
                       bool replace, const std::string &shown) {
    if (static_cast<uint64_t>(info.st_size) > UINT32_MAX) {
        say_about("file too large for the wallet", shown);
        return Result::kFailed;
    }
    // A file that reports no size (the kernel's /proc and /sys files, some
    // FUSE file systems) may hold bytes all the same: it is read to its end
    // as standard input is, up to the largest value.
    if (replace || info.st_size == 0)
        return add_from_stream(handle, file, key, replace ? WALLET_REPLACE : 0, shown);
    // The file is read straight into the wallet's memory: held once, and
    // part of the wallet only if every byte arrived.
    errno = 0;
    int added = wallet_add_entry_from_fd(handle, key.name, key.size, file,
                                         static_cast<uint32_t>(info.st_size));
    const int error = errno;
    if (added == WALLET_FILE_OPEN_FAILED && changed_since(file, info)) {
        say_about("file changed while being read", shown);
        return Result::kFailed;
    }
    if (added != WALLET_OK) {
        report_not_added(added, error, shown);
        return Result::kFailed;
    }
    return Result::kDone;
}

// Adds the regular file `name` below the directory `at` (the folder
// --add-all walks, through no symbolic link on the way) under `key`; `shown`
// is its path. Out of descriptors, the file is opened again once `ahead`
// (the readers of its folder) has given back those it held. `opened_info`,
// if given, is told the file's status as it was opened.
Result add_file_below(wallet_handle *handle, int at, const char *name, const Key &key, bool replace,
                      const std::string &shown, FolderReader &ahead,
                      struct stat *opened_info = nullptr) {
    if (!may_add(handle, key, replace)) return Result::kSkipped;
    struct stat info {};
    bool opened = false;
    auto open = [&] { return kuvo::open_regular_file_below(at, name, info, opened); };
    FileDescriptor file = open();
    if (!file.valid() && !opened && (errno == EMFILE || errno == ENFILE) &&
        ahead.give_back_descriptors())
        file = open();
    if (!file.valid()) {
        say_about("failed to open file for reading", shown, unreadable_reason(errno, info, opened));
        return Result::kFailed;
    }
    if (opened_info != nullptr) *opened_info = info;
    return add_opened_file(handle, file.get(), info, key, replace, shown);
}

// Adds a file read already (by a FolderReader) under `key`, as add_file_at
// would have added it.
Result add_bytes(wallet_handle *handle, const Key &key, const std::vector<char> &bytes,
                 const std::string &shown) {
    if (!may_add(handle, key, false)) return Result::kSkipped;
    errno = 0;
    int added = wallet_add_entry(handle, key.name, key.size, bytes.data(),
                                 static_cast<uint32_t>(bytes.size()));
    if (added == WALLET_OK) return Result::kDone;
    report_not_added(added, errno, shown);
    return Result::kFailed;
}

// Runs `keep` (which sets an item of `path`) and says why it failed.
template <class Keep>
bool keep_item(const std::string &path, Keep keep) {
    errno = 0;
    int status = keep();
    if (status == WALLET_OK) return true;
    report_not_added(status, errno, path);
    return false;
}

// The folders and links of a tree, each under its path below the folder
// (`shown` names it in messages).
bool keep_found_items(wallet_handle *handle, const std::string &shown,
                      const std::vector<FoundItem> &items, bool replace) {
    bool all_kept = true;
    for (const FoundItem &item : items) {
        const std::string path = shown + item.path;
        if (!wallet_is_path_key(item.path.c_str(), static_cast<uint32_t>(item.path.size() + 1))) {
            say_about("failed to open file for reading", path, std::strerror(ENAMETOOLONG));
            all_kept = false;
            continue;
        }
        all_kept = keep_item(path, [&] { return keep_found_item(handle, item, replace); }) &&
                   all_kept;
    }
    return all_kept;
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

int add_file(wallet_handle *handle, const char *path, bool replace, FileDescriptor &file,
             const struct stat &info) {
    HandleProgress progress("adding " + safe_name(path));
    // Replacing, a path names the tree entry of that path where the wallet
    // holds trees.
    Key key = replace ? key_for(handle, path) : key_of(path);
    if (!key_is_held_if_whole(handle, key, path) || !may_add(handle, key, replace)) return 1;
    return add_opened_file(handle, file.get(), info, key, replace, path) == Result::kDone ? 0 : 1;
}

int add_standard_input(wallet_handle *handle, const char *name, bool replace) {
    Key key = replace ? key_for(handle, name) : key_of(name);
    if (!key_is_held_if_whole(handle, key, name) || !may_add(handle, key, replace)) return 1;
    // A pipe of 1 MiB instead of 64 KiB: a sixteenth of the reads and of
    // the switches between the writer and this program (only a hint: a
    // pipe that cannot grow stays as it is).
    ::fcntl(STDIN_FILENO, F_SETPIPE_SZ, 1 << 20);
    unsigned flags = replace ? WALLET_REPLACE : 0;
    HandleProgress progress("reading standard input");
    return add_from_stream(handle, STDIN_FILENO, key, flags, "") == Result::kDone ? 0 : 1;
}

int add_folder(wallet_handle *handle, const char *folder, Directory &dir, const Options &options) {
    const bool replace = options.replace, recursive = options.recursive;
    // Every name is opened relative to the folder already open, never
    // looked up from the root again, and no link on the way is followed.
    const int at = ::dirfd(dir.get());
    const std::string shown = std::string(folder) + (std::string(folder).ends_with('/') ? "" : "/");
    TreeListing tree = list_tree(dir, shown, recursive);
    // A mirror drops what none of the names listed stands for.
    const std::vector<std::string> listed = options.mirror ? tree.files
                                                           : std::vector<std::string>();
    // Replacing compares each file with its entry as it reads it: those
    // files are read by the wallet alone.
    FolderReader files(at, std::move(tree.files), replace ? 0 : reader_threads());
    bool any_failed = false;
    ProgressLine progress("adding " + safe_name(folder), ProgressLine::Unit::kFiles);
    progress.show(0, files.size());
    size_t next_note = 0;
    auto say_notes_before = [&](size_t file) {
        for (; next_note < tree.notes.size() && tree.notes[next_note].before <= file; ++next_note) {
            say(tree.notes[next_note].message.c_str());
            any_failed = any_failed || tree.notes[next_note].failed;
        }
    };
    for (size_t i = 0; i < files.size(); ++i) {
        say_notes_before(i);
        FolderReader::File &file = files.take_next();
        const std::string path = shown + file.name;
        Key key{file.name.c_str(), static_cast<uint32_t>(file.name.size() + 1),
                file.name.find('/') != std::string::npos};
        if (key.path && !wallet_is_path_key(key.name, key.size)) {
            say_about("failed to open file for reading", path, std::strerror(ENAMETOOLONG));
            any_failed = true;
            continue;
        }
        struct stat info = file.info;
        Result result = file.read ? add_bytes(handle, key, file.bytes, path)
                                  : add_file_below(handle, at, file.name.c_str(), key, replace,
                                                   path, files, &info);
        // A tree keeps its files' bits and times.
        if (result == Result::kDone && recursive &&
            !keep_item(path, [&] { return keep_file_item(handle, key, info); }))
            result = Result::kFailed;
        any_failed = any_failed || result == Result::kFailed;
        progress.show(i + 1, files.size());
    }
    say_notes_before(files.size());
    any_failed = !keep_found_items(handle, shown, tree.items, replace) || any_failed;
    if (options.mirror && drop_what_is_gone(handle, listed, tree) != 0) any_failed = true;
    return any_failed ? 1 : 0;  // a name taken is a skip, not a failure
}

int add_command(const Invocation &run) {
    const Options &o = run.options;
    if (o.from_stdin) return add_standard_input(run.wallet, run.arguments[0], o.replace);
    return add_file(run.wallet, run.arguments[0], o.replace, run.input->file, run.input->file_info);
}

int add_all_command(const Invocation &run) {
    return add_folder(run.wallet, run.arguments[0], *run.input->folder, run.options);
}
