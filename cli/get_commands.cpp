// --get and --get-all: entries out of the wallet, into files or onto
// standard output.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "application.hpp"
#include "commands.hpp"
#include "console.hpp"
#include "entry_key.hpp"
#include "new_file_batch.hpp"
#include "open_wallet.hpp"
#include "posix_file.hpp"
#include "progress.hpp"
#include "retrieval_source.hpp"
#include "run_io.hpp"
#include "safe_name.hpp"
#include "standing_name.hpp"
#include "tree_items.hpp"
#include "tree_path.hpp"
#include "tree_retrieval.hpp"

namespace {

// What --get-all may write into the working directory: one plain name,
// stored as this program stores keys.
bool is_plain_file_name(const char *key, uint32_t key_size) {
    return key_size >= 2 && key[key_size - 1] == '\0' && kuvo::is_plain_name(key, key_size - 1);
}

// Why a written file did not appear at its name (errno from publishing): a
// name taken meanwhile is a skip, anything else a failure.
Result report_unpublished(const char *name) {
    if (errno == EEXIST) {
        say_path_occupied(name);
        return Result::kSkipped;
    }
    say_about("failed to write file", name, std::strerror(errno));
    return Result::kFailed;
}

// Every entry into a file of its name in the working directory, as the
// wallet file is read. Each file is written with no name yet (or, to
// replace one, a hidden one) and is on disk before its name appears; the
// files' flushes run together (NewFileBatch), and the names of all of them
// reach the disk with one flush of the directory at the end.
class FlatRetrieval : public EntryOutput {
public:
    FlatRetrieval(const RetrievalItems &items, bool replace) : items_(items), replace_(replace) {
        progress_.show(0, 0);
    }

    int begin(const char *key, uint32_t key_size) override {
        if (!is_plain_file_name(key, key_size)) {
            // A tree's entry comes back with its folders under --recursive.
            print_quoted(wallet_is_path_key(key, key_size)
                             ? "entry \"%s\" is not a plain file name (use --recursive)\n"
                             : "entry \"%s\" is not a plain file name\n",
                         printable_key(key, key_size).c_str());
            return pass_by(true);
        }
        name_ = key;
        struct stat info;
        const Standing standing = standing_at(AT_FDCWD, key, info);
        if (standing != Standing::kNothing && !replace_) {
            say_path_occupied(key);
            return pass_by(false);
        }
        if (standing == Standing::kRefused) {
            say_not_replaced(key, info);
            return pass_by(true);
        }
        // Nothing that appeared meanwhile, and no symbolic link, is followed
        // or replaced (unless it is to be, and then it is renamed over). A
        // file the wallet keeps the bits and time of gets them.
        item_ = items_.file(key, key_size);
        const unsigned mode = item_.kind == WALLET_ITEM_FILE ? item_.mode : 0644;
        pending_ = standing == Standing::kReplaceable
                       ? batch_.create_replacing_in(nullptr, name_, mode)
                       : batch_.create(name_, mode);
        if (pending_ == nullptr) {
            say_about("failed to open file for writing", name_, std::strerror(errno));
            return pass_by(true);
        }
        return pending_->get();
    }

    void end(bool written) override {
        progress_.show(++done_, 0);
        if (pending_ == nullptr) return;
        std::unique_ptr<kuvo::NewFile> file = std::move(pending_);
        if (!written ||
            (item_.kind == WALLET_ITEM_FILE && !set_file_attributes(file->get(), item_))) {
            say_about("failed to write file", name_, std::strerror(errno));
            any_failed_ = true;
            return;
        }
        batch_.add(std::move(file), [name = name_, this](bool published) {
            if (!published && report_unpublished(name.c_str()) == Result::kFailed)
                any_failed_ = true;
        });
    }

    // The names on disk; the exit status (a name taken is a skip, not a
    // failure).
    int finish(bool read) {
        batch_.finish();
        if (!kuvo::sync_directory(".")) {
            say_about("failed to write file", ".", std::strerror(errno));
            return 1;
        }
        return !read || any_failed_ ? 1 : 0;
    }

private:
    int pass_by(bool failed) {
        any_failed_ = any_failed_ || failed;
        progress_.show(++done_, 0);
        return -1;
    }

    const RetrievalItems &items_;
    const bool replace_;
    kuvo::NewFileBatch batch_;
    ProgressLine progress_{"getting files", ProgressLine::Unit::kFiles};
    uint64_t done_ = 0;
    std::unique_ptr<kuvo::NewFile> pending_;  // begun, its value being written
    std::string name_;
    wallet_item item_{};
    bool any_failed_ = false;
};

// Writes the value stored under `key` to `out` (-1: only looks for it)
// straight from the wallet file; `path` names the output in a message.
// `lookup` may add WALLET_BASE_NAME_FALLBACK. 1 when found (2 when by the
// fallback), 0 after saying it is not there, -1 after saying why the wallet
// could not be read or the output written.
// `item`, if given, is told the entry's file item (kind 0 for none).
int extract_entry(const WalletCredentials &wallet, const Key &key, int out, const char *path,
                  const Options &options, unsigned lookup = 0, wallet_item *item = nullptr) {
    int found = 0;
    int status = read_trusting_as_told(options, "wallet", [&](unsigned flags) {
        errno = 0;
        wallet_options options = options_for(wallet, flags | lookup, nullptr, nullptr);
        options.item_out = item;
        return wallet_extract_entry_ex(wallet.password.text, wallet.password.size(),
                                       wallet_name_of(wallet), APPLICATION_NAME, key.name, key.size,
                                       out, &found, &options);
    });
    if (status == WALLET_OUTPUT_FAILED) {
        say_about("failed to write file", path, std::strerror(errno));
        return -1;
    }
    if (status != WALLET_OK) {
        report_open_failure(status, errno, wallet);
        return -1;
    }
    if (found == 0) say_about("file not found in the wallet", path);
    return found;
}

int write_opened_to_standard_output(const Invocation &run) {
    return write_to_standard_output(run.wallet, run.arguments[0]);
}

}  // namespace

int write_to_standard_output(wallet_handle *handle, const char *name) {
    Key key = key_for(handle, name);
    wallet_entry entry;
    if (wallet_find_entry(handle, key.name, key.size, &entry) != 1) {
        say_about("file not found in the wallet", name);
        return 1;
    }
    // Straight to the descriptor, past stdio's buffer, which holds nothing;
    // through a pipe of 1 MiB if it can grow (see add_standard_input).
    ::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);
    bool written = std::fflush(stdout) == 0;
    // A pipeful at a time, so that the line follows a slow reader. Onto
    // the terminal itself no line is drawn: between the value's parts it
    // would read as part of the value.
    constexpr size_t kPipeRun = size_t{1} << 20;
    std::optional<ProgressLine> progress;
    if (::isatty(STDOUT_FILENO) != 1)
        progress.emplace("writing " + safe_name(name), ProgressLine::Unit::kBytes);
    auto tell = [&](size_t done) {
        if (progress) progress->show(done, entry.value_size);
    };
    tell(0);
    for (size_t done = 0; written && done < entry.value_size;) {
        const size_t run = std::min<size_t>(kPipeRun, entry.value_size - done);
        written = kuvo::write_full(STDOUT_FILENO, entry.value + done, run);
        done += run;
        tell(done);
    }
    if (!written) {
        say_about("failed to write file", "standard output", std::strerror(errno));
        return 1;
    }
    return 0;
}

namespace {

// Where --get writes its file: the folder a tree path names, made step by
// step from the working directory as --recursive --get-all makes it (and
// taken away again, if it was made for nothing), or the path as given.
class GetTarget {
public:
    explicit GetTarget(const char *path) : path_(path) {}

    // False after saying why the folder cannot be had.
    bool reach(bool tree_path) {
        if (!tree_path) return true;
        auto base = std::make_shared<const kuvo::FileDescriptor>(
            kuvo::open_file(".", O_RDONLY | O_DIRECTORY));
        if (!base->valid()) {
            say_about("failed to open directory for writing", ".", std::strerror(errno));
            return false;
        }
        folders_.emplace(base);
        const size_t slash = path_.rfind('/');
        name_ = path_.substr(slash + 1);
        kuvo::TreeFolders::Opened opened = folders_->open(path_.substr(0, slash));
        if (opened.step == kuvo::TreeFolders::Step::kOpened) {
            folder_ = opened.folder;
            return true;
        }
        if (opened.step == kuvo::TreeFolders::Step::kOccupied) {
            say_path_occupied(path_.c_str());
        } else {
            say_about("failed to make folder", path_, std::strerror(opened.error));
        }
        return false;
    }
    int at() const { return folder_ != nullptr ? folder_->get() : AT_FDCWD; }
    const char *name() const { return folder_ != nullptr ? name_.c_str() : path_.c_str(); }
    bool create(kuvo::NewFile &file, bool over) const {
        if (over) return file.create_replacing_in(folder_, name(), 0644);
        return folder_ != nullptr ? file.create_in(folder_, name_, 0644) : file.create(path_, 0644);
    }
    // The new folders' entries on disk; false (errno set) if not.
    bool flush() { return !folders_ || folders_->flush(); }
    // Removes the folders made for a file that was not written.
    void take_back() {
        if (folders_) folders_->remove_made();
    }

private:
    std::string path_, name_;
    std::optional<kuvo::TreeFolders> folders_;
    kuvo::NewFile::SharedDirectory folder_;
};

}  // namespace

int get_file(const WalletCredentials &wallet, const char *path, const Options &options) {
    // A path names the tree entry of exactly that path; in a wallet without
    // path keys, its base name does, as designed: one reading of the wallet
    // file answers both (see key_for).
    const Key whole{path, static_cast<uint32_t>(std::strlen(path) + 1)};
    // The folders on the way to a tree path are made as a tree is restored.
    GetTarget target(path);
    if (!target.reach(wallet_is_path_key(whole.name, whole.size) == 1 &&
                      std::strchr(path, '/') != nullptr))
        return 1;
    struct stat info;
    const Standing standing = standing_at(target.at(), target.name(), info);
    const bool over = standing == Standing::kReplaceable && options.replace;
    const bool blocked = standing != Standing::kNothing && !over;
    // The file is written with no name (or, to replace one, a hidden one)
    // while the wallet file is read, and gets its name only once the
    // wallet's tag matched and the file is on disk; nothing that appeared
    // meanwhile, and no symbolic link, is followed or written through.
    kuvo::NewFile file;
    const bool created = !blocked && target.create(file, over);
    const int create_error = errno;
    const int out = created ? file.get() : -1;
    wallet_item item{};
    const int found = extract_entry(wallet, whole, out, path, options, WALLET_BASE_NAME_FALLBACK,
                                    &item);
    int status = 1;
    if (found <= 0) {
    } else if (blocked && standing == Standing::kRefused && options.replace) {
        say_not_replaced(path, info);
    } else if (blocked) {
        // The path checked, as given (sub/report.txt, not report.txt).
        say_path_occupied(path);
    } else if (!created) {
        say_about("failed to open file for writing", path, std::strerror(create_error));
    } else if (item.kind == WALLET_ITEM_FILE &&
               (::fchmod(out, item.mode & ~current_umask() & 0777) != 0 ||
                !set_file_attributes(out, item))) {
        say_about("failed to write file", path, std::strerror(errno));
    } else if (!file.publish(kuvo::NewFile::DirectoryFlush::kNow)) {
        report_unpublished(path);
    } else if (!target.flush()) {
        say_about("failed to write file", ".", std::strerror(errno));
    } else {
        status = 0;
    }
    if (status != 0 && !file.in_place()) target.take_back();
    return status;
}

// --stdout --get opens the wallet; a retrieval into a file reads the one
// entry out of the wallet file as it goes, and never opens it into memory.
int get_command(const Invocation &run) {
    if (run.options.to_stdout) return with_open_wallet(run, write_opened_to_standard_output);
    WalletCredentials wallet;
    if (ask_for_wallet(wallet, run.options) != 0) return 1;
    return get_file(wallet, run.arguments[0], run.options);
}

// The entries are written out as the wallet file is read, never opened
// into memory.
int get_all_command(const Invocation &run) {
    WalletCredentials wallet;
    if (ask_for_wallet(wallet, run.options) != 0) return 1;
    RetrievalSource source(wallet, run.options);
    RetrievalItems items;
    if (!source.read_items(items)) return 1;
    if (run.options.recursive) return get_tree(source, items, run.options.replace);
    FlatRetrieval retrieval(items, run.options.replace);
    const bool read = source.read_entries(retrieval);
    return retrieval.finish(read);
}
