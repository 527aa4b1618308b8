#include "tree_retrieval.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console.hpp"
#include "new_file_batch.hpp"
#include "posix_file.hpp"
#include "progress.hpp"
#include "retrieval_source.hpp"
#include "safe_name.hpp"
#include "standing_name.hpp"
#include "tree_items.hpp"
#include "tree_path.hpp"

namespace {

void say_occupied(const std::string &path) { say_path_occupied(path.c_str()); }

// Whether `a` and `b` are one file. A FUSE file system may give one file a
// number of its own for each name it was looked up by ("README" and
// "readme" on an exFAT stick): there the same type, size and times say so.
bool same_file(const struct stat &a, const struct stat &b) {
    if (a.st_dev != b.st_dev) return false;
    if (a.st_ino == b.st_ino) return true;
    return a.st_mode == b.st_mode && a.st_size == b.st_size && a.st_nlink == b.st_nlink &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// An item's path, if it is one a retrieval may make.
std::optional<std::string> item_path(const wallet_item &item) {
    if (!wallet_is_path_key(item.name, item.name_size)) {
        print_quoted("entry \"%s\" is not a plain file name\n",
                     std::string(item.name, strnlen(item.name, item.name_size)).c_str());
        return std::nullopt;
    }
    return std::string(item.name, item.name_size - 1);
}

// The folder part of a path ("" for a name alone) and its last name.
std::pair<std::string, std::string> split_path(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {"", path};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

class TreeRetrieval : public EntryOutput {
public:
    TreeRetrieval(const RetrievalItems &items, kuvo::NewFile::SharedDirectory base, bool replace)
        : items_(items), base_(base), folders_(base), umask_(current_umask()), replace_(replace) {
        progress_.show(0, 0);
    }

    // The file for the entry of `key`: its descriptor, or -1 after saying
    // why there is none (or that its name is taken).
    int begin(const char *key, uint32_t key_size) override;
    // The value is in the file begun last (`written`: all of it).
    void end(bool written) override;
    // The folders and links the wallet keeps, the folders' bits and times
    // last (each after everything in it), then the names of everything
    // retrieved on disk; false after saying why not.
    bool finish();
    bool any_failed() const { return any_failed_; }

private:
    kuvo::TreeFolders::Opened open_folder(std::string_view folder);
    int create(const kuvo::TreeFolders::Opened &folder, const std::string &path,
               const std::string &name);
    int pass_by();
    std::string made_here(const std::string &in_the_way) const;
    void refuse(const std::string &path, const std::string &in_the_way);
    // The folder `path` as open_folder opens it; null after saying why not.
    kuvo::NewFile::SharedDirectory reach(const std::string &path, const std::string &shown);
    void make_link(const std::string &path, const wallet_item &item);
    void set_folder_attributes(const std::string &path, const wallet_item &item);
    template <class Visit>
    void for_each_item(const std::vector<HeldItem> &items, Visit visit);

    const RetrievalItems &items_;
    kuvo::NewFile::SharedDirectory base_;
    kuvo::TreeFolders folders_;
    const mode_t umask_;
    const bool replace_;  // --replace: files and links standing at a name are written over
    kuvo::NewFileBatch batch_;
    dev_t device_ = 0;  // of the files in the batch
    ProgressLine progress_{"getting files", ProgressLine::Unit::kFiles};
    uint64_t done_ = 0;
    std::unique_ptr<kuvo::NewFile> pending_;  // begun, its value being written
    std::string pending_path_;
    wallet_item pending_item_{};
    // The files this command wrote, by folded path (see folded_path).
    std::map<std::string, std::string> written_;
    bool any_failed_ = false;
};

// What this command wrote or made that stands at the path `in_the_way`, in
// words; empty if nothing it made stands there.
std::string TreeRetrieval::made_here(const std::string &in_the_way) const {
    struct stat there, made;
    auto stands_there = [&](const std::string &path) {
        return ::fstatat(base_->get(), path.c_str(), &made, AT_SYMLINK_NOFOLLOW) == 0 &&
               same_file(there, made);
    };
    if (::fstatat(base_->get(), in_the_way.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) return "";
    if (auto file = written_.find(kuvo::folded_path(in_the_way));
        file != written_.end() && stands_there(file->second))
        return "the file \"" + safe_name(file->second.c_str()) + "\" this command wrote";
    const std::string *folder = folders_.made_folder(in_the_way);
    if (folder != nullptr && stands_there(*folder))
        return "the folder \"" + safe_name(folder->c_str()) + "\" this command made";
    return "";
}

// The entry at `path` cannot be written for what stands at the path
// `in_the_way` (its own, or a folder's on its way). What stood there before
// the command began is a skip; what the command wrote or made there for
// another entry is a failure, lest an entry be dropped without a word.
void TreeRetrieval::refuse(const std::string &path, const std::string &in_the_way) {
    const std::string made = made_here(in_the_way);
    if (made.empty()) return say_occupied(path);
    say(("entry \"" + safe_name(path.c_str()) + "\" collides with " + made).c_str());
    any_failed_ = true;
}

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

int TreeRetrieval::pass_by() {
    progress_.show(++done_, 0);
    return -1;
}

int TreeRetrieval::begin(const char *key, uint32_t key_size) {
    if (!wallet_is_path_key(key, key_size)) {
        print_quoted("entry \"%s\" is not a plain file name\n",
                     std::string(key, strnlen(key, key_size)).c_str());
        any_failed_ = true;
        return pass_by();
    }
    const std::string path(key, key_size - 1);
    const size_t slash = path.rfind('/');
    const std::string_view folder = slash == std::string::npos
                                        ? std::string_view()
                                        : std::string_view(path).substr(0, slash);
    kuvo::TreeFolders::Opened opened = open_folder(folder);
    if (opened.step == kuvo::TreeFolders::Step::kOccupied) {
        refuse(path, path.substr(0, opened.blocked));
        return pass_by();
    }
    if (opened.step != kuvo::TreeFolders::Step::kOpened) {
        say_about("failed to make folder", folder, reason_for(opened.error));
        any_failed_ = true;
        return pass_by();
    }
    pending_item_ = items_.file(key, key_size);
    return create(opened, path, path.substr(slash + 1));
}

int TreeRetrieval::create(const kuvo::TreeFolders::Opened &folder, const std::string &path,
                          const std::string &name) {
    // In a folder just made nothing needs a look: a name taken meanwhile is
    // still refused when the file is linked.
    struct stat info;
    const Standing standing = folder.made ? Standing::kNothing
                                          : standing_at(folder.folder->get(), name.c_str(), info);
    // What this same command wrote there is never written over, even with
    // --replace: two entries met at one name.
    if (standing != Standing::kNothing && (!replace_ || !made_here(path).empty())) {
        refuse(path, path);
        return pass_by();
    }
    if (standing == Standing::kRefused) {
        say_not_replaced(path, info);
        any_failed_ = true;
        return pass_by();
    }
    // One flush of a file system puts a batch on disk: a batch stays on one.
    if (folder.device != device_) {
        batch_.finish();
        device_ = folder.device;
    }
    // A file the wallet keeps the bits and time of gets them; any other the
    // bits it always got.
    const unsigned mode = pending_item_.kind == WALLET_ITEM_FILE ? pending_item_.mode : 0644;
    pending_ = standing == Standing::kReplaceable
                   ? batch_.create_replacing_in(folder.folder, name, mode)
                   : batch_.create_in(folder.folder, name, mode);
    if (pending_ == nullptr) {
        say_about("failed to open file for writing", path, reason_for(errno));
        any_failed_ = true;
        return pass_by();
    }
    pending_path_ = path;
    return pending_->get();
}

void TreeRetrieval::end(bool written) {
    progress_.show(++done_, 0);
    std::unique_ptr<kuvo::NewFile> file = std::move(pending_);
    const std::string path = std::move(pending_path_);
    if (file == nullptr) return;
    if (!written || (pending_item_.kind == WALLET_ITEM_FILE &&
                     !set_file_attributes(file->get(), pending_item_))) {
        say_about("failed to write file", path, reason_for(errno));
        any_failed_ = true;
        return;
    }
    const size_t slash = path.rfind('/');
    const std::string folder_path = slash == std::string::npos ? "" : path.substr(0, slash);
    batch_.add(std::move(file), [this, path, folder_path](bool published) {
        if (published) {
            written_.emplace(kuvo::folded_path(path), path);
            return folders_.changed(folder_path);
        }
        if (errno == EEXIST) return refuse(path, path);
        say_about("failed to write file", path, reason_for(errno));
        any_failed_ = true;
    });
}

template <class Visit>
void TreeRetrieval::for_each_item(const std::vector<HeldItem> &items, Visit visit) {
    for (const HeldItem &held : items) {
        const wallet_item item = held.view();
        std::optional<std::string> path = item_path(item);
        if (!path) {
            any_failed_ = true;
            continue;
        }
        visit(*path, item);
    }
}

kuvo::NewFile::SharedDirectory TreeRetrieval::reach(const std::string &path,
                                                    const std::string &shown) {
    kuvo::TreeFolders::Opened opened = open_folder(path);
    if (opened.step == kuvo::TreeFolders::Step::kOpened) return opened.folder;
    if (opened.step == kuvo::TreeFolders::Step::kOccupied) {
        say_occupied(shown);
    } else {
        say_about("failed to make folder", path, reason_for(opened.error));
        any_failed_ = true;
    }
    return nullptr;
}

// Makes the link `name` in the folder open at `folder`; `over` replaces
// what stands there (a file or a link, never followed) by a rename of a
// link made under a hidden name beside it. False (errno set) on failure.
bool place_link(int folder, const std::string &target, const std::string &name, bool over) {
    if (!over) return ::symlinkat(target.c_str(), folder, name.c_str()) == 0;
    for (int attempt = 0; attempt < kuvo::kHiddenNameAttempts; ++attempt) {
        const std::string hidden = kuvo::hidden_temporary_name(name, attempt);
        if (::symlinkat(target.c_str(), folder, hidden.c_str()) != 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        if (::renameat(folder, hidden.c_str(), folder, name.c_str()) == 0) return true;
        const int error = errno;
        ::unlinkat(folder, hidden.c_str(), 0);
        errno = error;
        return false;
    }
    return false;
}

// A link is made in its folder's descriptor, exactly as it was, and never
// looked through: nothing is written to what it leads to.
void TreeRetrieval::make_link(const std::string &path, const wallet_item &item) {
    auto [folder_path, name] = split_path(path);
    kuvo::NewFile::SharedDirectory folder = reach(folder_path, path);
    if (folder == nullptr) return;
    const std::string target(item.target, item.target_size);
    struct stat info;
    const Standing standing = standing_at(folder->get(), name.c_str(), info);
    if (standing != Standing::kNothing && !replace_) return say_occupied(path);
    if (standing == Standing::kRefused) {
        say_not_replaced(path, info);
        any_failed_ = true;
        return;
    }
    if (!place_link(folder->get(), target, name, standing == Standing::kReplaceable)) {
        if (errno == EEXIST) return say_occupied(path);
        say_about("failed to make link", path, reason_for(errno));
        any_failed_ = true;
        return;
    }
    folders_.changed(folder_path);
    struct timespec times[2];
    item_times(item, times);
    if (::utimensat(folder->get(), name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        say_about("failed to make link", path, reason_for(errno));
        any_failed_ = true;
    }
}

void TreeRetrieval::set_folder_attributes(const std::string &path, const wallet_item &item) {
    kuvo::NewFile::SharedDirectory folder = reach(path, path);
    if (folder == nullptr) return;
    struct timespec times[2];
    item_times(item, times);
    if (::fchmod(folder->get(), item.mode & ~umask_ & 0777) != 0 ||
        ::futimens(folder->get(), times) != 0) {
        say_about("failed to make folder", path, reason_for(errno));
        any_failed_ = true;
    }
}

bool TreeRetrieval::finish() {
    batch_.finish();
    // Folders first (an empty one too), then the links in them; the
    // folders' own bits and times once nothing more goes into them, the
    // deepest first (a path sorts before every path below it).
    std::vector<std::pair<std::string, wallet_item>> folders;
    for_each_item(items_.folders, [&](const std::string &path, const wallet_item &item) {
        if (reach(path, path) != nullptr) folders.emplace_back(path, item);
    });
    for_each_item(items_.links,
                  [&](const std::string &path, const wallet_item &item) { make_link(path, item); });
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder)
        set_folder_attributes(folder->first, folder->second);
    if (folders_.flush()) return true;
    say_about("failed to write file", ".", reason_for(errno));
    return false;
}

}  // namespace

int get_tree(RetrievalSource &source, const RetrievalItems &items, bool replace) {
    auto base = std::make_shared<const kuvo::FileDescriptor>(
        kuvo::open_file(".", O_RDONLY | O_DIRECTORY));
    if (!base->valid()) {
        say_about("failed to open directory for writing", ".", reason_for(errno));
        return 1;
    }
    TreeRetrieval retrieval(items, base, replace);
    const bool read = source.read_entries(retrieval);
    // What was written before a failure to read is made whole all the same.
    if (!retrieval.finish() || !read) return 1;
    return retrieval.any_failed() ? 1 : 0;  // a name taken is a skip, not a failure
}
