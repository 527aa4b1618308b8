/*
 * Recreates a wallet's entries as files and folders below the working directory. get_tree() walks
 * the entries in stored order and hands each to a TreeRetrieval, which opens the entry's folder,
 * writes the value to a new file and leaves that file in a batch. The file's outcome arrives
 * through a callback that notes the changed folder or reports the failure. finish() therefore has
 * to run after the last entry and before any_failed() is read.
 */
#include "tree_retrieval.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "console.hpp"
#include "new_file_batch.hpp"
#include "posix_file.hpp"
#include "progress.hpp"
#include "run_io.hpp"
#include "safe_name.hpp"
#include "tree_path.hpp"

namespace {

// Retrieved files are written in runs of this size, in the background once
// they span several.
constexpr size_t kWriteRun = size_t{8} << 20;

void say_failure(const char *words, std::string_view path, int error) {
    std::string message = std::string(words) + ": " + safe_name(path.data(), path.size());
    if (error != 0) message += std::string(": ") + std::strerror(error);
    say(message.c_str());
}

void say_occupied(const std::string &path) {
    print_quoted("path ./\"%s\" already occupied\n", path.c_str());
}

class TreeRetrieval {
public:
    explicit TreeRetrieval(kuvo::NewFile::SharedDirectory base) : folders_(base) {}

    void retrieve(const wallet_iterator &entry);
    // The names of everything retrieved on disk; false after saying why not.
    bool finish();
    bool any_failed() const { return any_failed_; }

private:
    kuvo::TreeFolders::Opened open_folder(std::string_view folder);
    void write(const kuvo::TreeFolders::Opened &folder, const std::string &path,
               const std::string &name, const wallet_iterator &entry);

    kuvo::TreeFolders folders_;
    kuvo::NewFileBatch batch_;
    dev_t device_ = 0;  // of the files in the batch
    bool any_failed_ = false;
};

kuvo::TreeFolders::Opened TreeRetrieval::open_folder(std::string_view folder) {
    kuvo::TreeFolders::Opened opened = folders_.open(folder);
    if (opened.step == kuvo::TreeFolders::Step::kFailed &&
        (opened.error == EMFILE || opened.error == ENFILE)) {
        // The files waiting in the batch hold descriptors: published, they
        // give them back.
        batch_.finish();
        opened = folders_.open(folder);
    }
    return opened;
}

void TreeRetrieval::retrieve(const wallet_iterator &entry) {
    if (!wallet_is_path_key(entry.key, entry.key_size)) {
        print_quoted("entry \"%s\" is not a plain file name\n",
                     std::string(entry.key, strnlen(entry.key, entry.key_size)).c_str());
        any_failed_ = true;
        return;
    }
    // The key's last byte, its terminating zero, is left off: "a/b.txt" is stored in 8 bytes and
    // gives a path of 7.
    const std::string path(entry.key, entry.key_size - 1);
    const size_t slash = path.rfind('/');
    // A view into `path`, valid only while that string lives; calling substr on the string itself
    // would leave a view of a dead temporary.
    const std::string_view folder = slash == std::string::npos
                                        ? std::string_view()
                                        : std::string_view(path).substr(0, slash);
    kuvo::TreeFolders::Opened opened = open_folder(folder);
    if (opened.step == kuvo::TreeFolders::Step::kOccupied) return say_occupied(path);
    if (opened.step != kuvo::TreeFolders::Step::kOpened) {
        say_failure("failed to make folder", folder, opened.error);
        any_failed_ = true;
        return;
    }
    // Without a slash, npos + 1 wraps to 0 and substr takes the whole path as the name.
    write(opened, path, path.substr(slash + 1), entry);
}

void TreeRetrieval::write(const kuvo::TreeFolders::Opened &folder, const std::string &path,
                          const std::string &name, const wallet_iterator &entry) {
    // In a folder just made nothing needs a look: a name taken meanwhile is
    // still refused when the file is linked.
    struct stat info;
    // This look spares writing a value whose name is taken; not following links makes a dangling
    // symbolic link count as taken too.
    if (!folder.made &&
        ::fstatat(folder.folder->get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
        return say_occupied(path);
    // One flush of a file system puts a batch on disk: a batch stays on one.
    if (folder.device != device_) {
        batch_.finish();
        device_ = folder.device;
    }
    std::unique_ptr<kuvo::NewFile> file = batch_.create_in(folder.folder, name, 0644);
    if (file == nullptr ||
        !kuvo::write_in_runs(file->get(), entry.value, entry.value_size, kWriteRun)) {
        say_failure(file == nullptr ? "failed to open file for writing" : "failed to write file",
                    path, errno);
        any_failed_ = true;
        return;
    }
    // The parent's path without its slash: "a/b.txt" gives 7 - 5 - 1 = 1 character, "a"; "b.txt"
    // is its own name and gives 5 - 5 - 0 = 0, the empty path.
    const std::string folder_path = path.substr(0,
                                                path.size() - name.size() - (name == path ? 0 : 1));
    // The callback can run after this call has returned, so it holds copies of both paths; this
    // object must stay alive and in place until then.
    batch_.add(std::move(file), [this, path, folder_path](bool published) {
        if (published) return folders_.changed(folder_path);
        if (errno == EEXIST) return say_occupied(path);
        say_failure("failed to write file", path, errno);
        any_failed_ = true;
    });
}

bool TreeRetrieval::finish() {
    // Publishing comes first: its callbacks tell folders_ which folders changed, and it must know
    // them before it flushes.
    batch_.finish();
    if (folders_.flush()) return true;
    say_failure("failed to write file", ".", errno);
    return false;
}

}  // namespace

int get_tree(wallet_handle *handle) {
    auto base = std::make_shared<const kuvo::FileDescriptor>(
        kuvo::open_file(".", O_RDONLY | O_DIRECTORY));
    if (!base->valid()) {
        say_failure("failed to open directory for writing", ".", errno);
        return 1;
    }
    TreeRetrieval retrieval(base);
    ProgressLine progress("getting files", ProgressLine::Unit::kFiles);
    const uint64_t count = wallet_entry_count(handle);
    progress.show(0, count);
    wallet_iterator it{};
    // The stored count only feeds the progress line; the loop itself ends when no further whole
    // record is found.
    for (uint64_t done = 0; wallet_next_entry(handle, &it); progress.show(++done, count))
        retrieval.retrieve(it);
    if (!retrieval.finish()) return 1;
    return retrieval.any_failed() ? 1 : 0;  // a name taken is a skip, not a failure
}
