#include "commands.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "application.hpp"
#include "console.hpp"
#include "folder_reader.hpp"
#include "help.hpp"
#include "open_wallet.hpp"
#include "new_file_batch.hpp"
#include "posix_file.hpp"
#include "rename_entry.hpp"
#include "run_io.hpp"
#include "safe_name.hpp"

namespace {

// Retrieved files are written in runs of this size, in the background once
// they span several.
constexpr size_t kWriteRun = size_t{8} << 20;

using kuvo::Directory;
using kuvo::FileDescriptor;

// An entry key: a path's base name with its terminating NUL.
struct Key {
    const char *name;
    uint32_t size;
};

Key key_of(const char *path) {
    const char *slash = std::strrchr(path, '/');
    const char *name = slash != nullptr ? slash + 1 : path;
    return {name, static_cast<uint32_t>(std::strlen(name) + 1)};
}

// Keys come from the wallet file and need not be terminated: this is the
// printable part, up to the first NUL or the key's end.
std::string printable_key(const char *key, uint32_t key_size) {
    return std::string(key, strnlen(key, key_size));
}

// What --get-all may write into the working directory: one plain name,
// stored as this program stores keys.
bool is_plain_file_name(const char *key, uint32_t key_size) {
    return key_size >= 2 && key[key_size - 1] == '\0' && kuvo::is_plain_name(key, key_size - 1);
}

// One name a line; with --long, each after its value's size in bytes and
// a tab.
void list_entries(const wallet_handle *handle, const Options &options) {
    wallet_iterator it{};
    while (wallet_next_entry(handle, &it)) {
        std::string name = printable_key(it.key, it.key_size);
        if (options.long_listing) std::printf("%" PRIu32 "\t", it.value_size);
        print_name(name.data(), name.size(), options.null_separated);
    }
}

// What became of one file of a command that works on many.
enum class Result { kDone, kSkipped, kFailed };

// A message about one file: the words, then the path as given (shown by the
// name rule) and the system's reason where there is one.
void say_about(const char *words, const std::string &path, const char *reason = nullptr) {
    std::string message = std::string(words) + ": " + safe_name(path.c_str());
    if (reason != nullptr) message += std::string(": ") + reason;
    say(message.c_str());
}

// Says why a value (of the file `shown`, if there is one) could not be added.
void report_not_added(int status, int error, const std::string &shown) {
    const char *words = status == WALLET_OUT_OF_MEMORY       ? "failed to allocate memory"
                        : status == WALLET_INVALID_ARGUMENT ? "file too large for the wallet"
                                                            : "failed to add file to the wallet";
    if (shown.empty()) {
        say(words);
    } else {
        say_about(words, shown, status == WALLET_FILE_OPEN_FAILED && error != 0
                                    ? std::strerror(error) : nullptr);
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
    int status = wallet_add_entry_from_stream(handle, key.name, key.size, fd, flags, nullptr);
    if (status == WALLET_OK) return Result::kDone;
    report_not_added(status, errno, shown);
    return Result::kFailed;
}

// Why a file cannot be read as a value: the system's reason, or what it is.
const char *unreadable_reason(int error, const struct stat &info, bool opened) {
    if (!opened) return std::strerror(error);
    return S_ISDIR(info.st_mode) ? std::strerror(EISDIR) : "not a regular file";
}

// Adds the regular file `name`, opened relative to the directory `at`, under
// `key` (the base name of the path the user gave); `shown` is that path.
Result add_file_at(wallet_handle *handle, int at, const char *name, const Key &key,
                   bool replace, const std::string &shown) {
    if (!may_add(handle, key, replace)) return Result::kSkipped;
    struct stat info {};
    bool opened = false;
    FileDescriptor file = kuvo::open_regular_file(at, name, info, opened);
    if (!file.valid()) {
        say_about("failed to open file for reading", shown,
                  unreadable_reason(errno, info, opened));
        return Result::kFailed;
    }
    if (static_cast<uint64_t>(info.st_size) > UINT32_MAX) {
        say_about("file too large for the wallet", shown);
        return Result::kFailed;
    }
    if (replace) return add_from_stream(handle, file.get(), key, WALLET_REPLACE, shown);
    // The file is read straight into the wallet's memory: held once, and
    // part of the wallet only if every byte arrived.
    errno = 0;
    int added = wallet_add_entry_from_fd(handle, key.name, key.size, file.get(),
                                         static_cast<uint32_t>(info.st_size));
    if (added != WALLET_OK) {
        report_not_added(added, errno, shown);
        return Result::kFailed;
    }
    return Result::kDone;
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

// The names in `dir` that are regular files (or links to them), in the
// directory's order.
std::vector<std::string> regular_files_in(Directory &dir) {
    const int at = ::dirfd(dir.get());
    std::vector<std::string> names;
    while (const dirent *entry = ::readdir(dir.get()))
        if (kuvo::names_regular_file(at, entry)) names.emplace_back(entry->d_name);
    return names;
}

// Threads that read a folder ahead of the wallet: a few, leaving this one
// its own processor; none on a single processor.
unsigned reader_threads() {
    cpu_set_t allowed;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 0;
    int processors = CPU_COUNT(&allowed);
    return static_cast<unsigned>(std::clamp(processors - 1, 0, 4));
}

// Writes the entry stored for `path` into a new file that has no name yet;
// null after printing why not.
std::unique_ptr<kuvo::NewFile> write_entry(wallet_handle *handle, const char *path,
                                           Result &result, kuvo::NewFileBatch &batch) {
    Key key = key_of(path);
    wallet_entry entry;
    result = Result::kFailed;
    if (wallet_find_entry(handle, key.name, key.size, &entry) != 1) {
        say("file not found in the wallet");
        return nullptr;
    }
    struct stat info;
    if (::lstat(path, &info) == 0) {
        print_quoted("path ./\"%s\" already occupied\n", key.name);
        result = Result::kSkipped;
        return nullptr;
    }
    // The file appears under its name complete and on disk, or not at all;
    // nothing that appeared meanwhile, and no symbolic link, is followed or
    // replaced.
    std::unique_ptr<kuvo::NewFile> file = batch.create(path, 0644);
    if (file == nullptr) {
        say_about("failed to open file for writing", path, std::strerror(errno));
        return nullptr;
    }
    if (!kuvo::write_in_runs(file->get(), entry.value, entry.value_size, kWriteRun)) {
        say_about("failed to write file", path, std::strerror(errno));
        return nullptr;
    }
    result = Result::kDone;
    return file;
}

// Why a written file did not appear at its name (errno from publishing): a
// name taken meanwhile is a skip, anything else a failure.
Result report_unpublished(const char *name) {
    if (errno == EEXIST) {
        print_quoted("path ./\"%s\" already occupied\n", key_of(name).name);
        return Result::kSkipped;
    }
    say_about("failed to write file", name, std::strerror(errno));
    return Result::kFailed;
}

// Each file is on disk before its name appears; the files' flushes run
// together (NewFileBatch), and the names of all of them reach the disk with
// one flush of the directory at the end.
int get_all_entries(wallet_handle *handle) {
    kuvo::NewFileBatch batch;
    bool any_failed = false;
    wallet_iterator it{};
    while (wallet_next_entry(handle, &it)) {
        if (!is_plain_file_name(it.key, it.key_size)) {
            print_quoted("entry \"%s\" is not a plain file name\n",
                         printable_key(it.key, it.key_size).c_str());
            any_failed = true;
            continue;
        }
        Result result = Result::kDone;
        std::unique_ptr<kuvo::NewFile> file = write_entry(handle, it.key, result, batch);
        if (file == nullptr) {
            any_failed = any_failed || result == Result::kFailed;
            continue;
        }
        std::string name = it.key;
        batch.add(std::move(file), [name, &any_failed](bool published) {
            if (!published && report_unpublished(name.c_str()) == Result::kFailed)
                any_failed = true;
        });
    }
    batch.finish();
    if (!kuvo::sync_directory(".")) {
        say_about("failed to write file", ".", std::strerror(errno));
        return 1;
    }
    return any_failed ? 1 : 0;  // a name taken is a skip, not a failure
}

// Writes the value stored under `key` to `out` (-1: only looks for it)
// straight from the wallet file; `path` names the output in a message.
// 1 when found, 0 after saying it is not there, -1 after saying why the
// wallet could not be read or the output written.
int extract_entry(const WalletCredentials &wallet, const Key &key, int out, const char *path) {
    int found = 0;
    errno = 0;
    int status = wallet_extract_entry(wallet.password, static_cast<size_t>(wallet.password_length),
                                      wallet.name.c_str(), APPLICATION_NAME, key.name, key.size,
                                      out, &found);
    if (status == WALLET_OUTPUT_FAILED) {
        say_about("failed to write file", path, std::strerror(errno));
        return -1;
    }
    if (status != WALLET_OK) {
        report_open_failure(status, errno);
        return -1;
    }
    if (found != 1) say("file not found in the wallet");
    return found;
}

// The new password takes effect with the save; the salt stays.
int change_password(wallet_handle *handle, const Options &options) {
    char password[kLineBufferSize] = {};
    int length = 0;
    int status = read_new_password(options, password, &length);
    if (status == 0 &&
        wallet_change_password(handle, password, static_cast<size_t>(length)) != WALLET_OK) {
        say("failed to change password");
        status = 1;
    }
    wipe_secret(password, sizeof password);
    return status;
}

int run_two_argument_command(wallet_handle *handle, const char *command, const char *argument,
                             const Options &options) {
    if (std::strcmp(command, "--add") == 0) {
        if (options.from_stdin) return add_standard_input(handle, argument, options.replace);
        return add_file(handle, argument, options.replace);
    }
    // Only --stdout --get opens the wallet: into a file, see run_wallet_command.
    if (std::strcmp(command, "--get") == 0) return write_to_standard_output(handle, argument);
    if (std::strcmp(command, "--add-all") == 0) return add_folder(handle, argument, options.replace);
    if (std::strcmp(command, "--delete") == 0) {
        Key key = key_of(argument);
        wallet_remove_entry(handle, key.name, key.size);
        return 0;
    }
    say("unknown command");
    return 1;
}

}  // namespace

int add_file(wallet_handle *handle, const char *path, bool replace) {
    return add_file_at(handle, AT_FDCWD, path, key_of(path), replace, path) == Result::kDone ? 0
                                                                                              : 1;
}

int add_standard_input(wallet_handle *handle, const char *name, bool replace) {
    Key key = key_of(name);
    if (!may_add(handle, key, replace)) return 1;
    // A pipe of 1 MiB instead of 64 KiB: a sixteenth of the reads and of
    // the switches between the writer and this program (only a hint: a
    // pipe that cannot grow stays as it is).
    ::fcntl(STDIN_FILENO, F_SETPIPE_SZ, 1 << 20);
    unsigned flags = replace ? WALLET_REPLACE : 0;
    return add_from_stream(handle, STDIN_FILENO, key, flags, "") == Result::kDone ? 0 : 1;
}

int write_to_standard_output(wallet_handle *handle, const char *name) {
    Key key = key_of(name);
    wallet_entry entry;
    if (wallet_find_entry(handle, key.name, key.size, &entry) != 1) {
        say("file not found in the wallet");
        return 1;
    }
    // Straight to the descriptor, past stdio's buffer, which holds nothing;
    // through a pipe of 1 MiB if it can grow (see add_standard_input).
    ::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);
    if (std::fflush(stdout) != 0 ||
        !kuvo::write_full(STDOUT_FILENO, entry.value, entry.value_size)) {
        say_about("failed to write file", "standard output", std::strerror(errno));
        return 1;
    }
    return 0;
}

int get_file(const WalletCredentials &wallet, const char *path) {
    Key key = key_of(path);
    struct stat info;
    const bool occupied = ::lstat(path, &info) == 0;
    // The file is written with no name while the wallet file is read, and
    // gets its name only once the wallet's tag matched and the file is on
    // disk; nothing that appeared meanwhile, and no symbolic link, is
    // followed or replaced.
    kuvo::NewFile file;
    const bool created = !occupied && file.create(path, 0644);
    const int create_error = errno;
    if (extract_entry(wallet, key, created ? file.get() : -1, path) != 1) return 1;
    if (occupied) {
        print_quoted("path ./\"%s\" already occupied\n", key.name);
        return 1;
    }
    if (!created) {
        say_about("failed to open file for writing", path, std::strerror(create_error));
        return 1;
    }
    if (!file.publish(kuvo::NewFile::DirectoryFlush::kNow)) {
        report_unpublished(path);
        return 1;
    }
    return 0;
}

int add_folder(wallet_handle *handle, const char *folder, bool replace) {
    Directory dir(folder);
    if (dir.get() == nullptr) {
        say_about("failed to open directory for reading", folder, std::strerror(errno));
        return 1;
    }
    // Every name is opened relative to the folder already open, never
    // looked up from the root again.
    const int at = ::dirfd(dir.get());
    const std::string prefix = std::string(folder) + (std::string(folder).ends_with('/') ? "" : "/");
    // Replacing compares each file with its entry as it reads it: those
    // files are read by the wallet alone.
    FolderReader files(at, regular_files_in(dir), replace ? 0 : reader_threads());
    bool any_failed = false;
    for (size_t i = 0; i < files.size(); ++i) {
        FolderReader::File &file = files.take_next();
        const std::string shown = prefix + file.name;
        Result result = file.read ? add_bytes(handle, key_of(file.name.c_str()), file.bytes, shown)
                                  : add_file_at(handle, at, file.name.c_str(),
                                                key_of(file.name.c_str()), replace, shown);
        any_failed = any_failed || result == Result::kFailed;
    }
    return any_failed ? 1 : 0;  // a name taken is a skip, not a failure
}

int run_wallet_command(int argc, char **argv, const Options &options) {
    // A retrieval into a file reads the one entry out of the wallet file
    // as it goes; the wallet is never opened into memory.
    if (argc == 3 && std::strcmp(argv[1], "--get") == 0 && !options.to_stdout) {
        WalletCredentials wallet;
        if (ask_for_wallet(wallet, options) != 0) return 1;
        return get_file(wallet, argv[2]);
    }
    wallet_handle *handle = nullptr;
    if (open_wallet_interactively(&handle, options) != 0) return 1;
    int status = 0;
    if (std::strcmp(argv[1], "--change-password") == 0) {
        status = change_password(handle, options);
    } else if (std::strcmp(argv[1], "--check") == 0) {
        // Opening checked it all: the tag, the length, the records.
    } else if (std::strcmp(argv[1], "--list") == 0) {
        list_entries(handle, options);
    } else if (std::strcmp(argv[1], "--get-all") == 0) {
        status = get_all_entries(handle);
    } else if (argc == 3) {
        status = run_two_argument_command(handle, argv[1], argv[2], options);
    } else if (argc == 4 && std::strcmp(argv[1], "--rename") == 0) {
        status = rename_entry(handle, argv[2], argv[3], options.replace);
    } else {
        print_help();
        status = 1;
    }
    // Only a wallet the command changed is written; if that fails, the
    // change is lost and the user must know.
    if (wallet_close(&handle) != WALLET_OK) {
        say("failed to save wallet");
        status = 1;
    }
    return status;
}

