#include "tree_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "new_file_batch.hpp"

namespace kuvo {
namespace {

// The names of a relative path, in order.
std::vector<std::string> names_of(std::string_view path) {
    std::vector<std::string> names;
    while (!path.empty()) {
        size_t slash = path.find('/');
        names.emplace_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return names;
}

// A folder's name opened as a folder, never through a symbolic link.
FileDescriptor open_folder(int parent, const std::string &name) {
    return open_file_at(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
}

}  // namespace

std::string folded_path(std::string_view path) {
    std::string folded(path);
    for (char &c : folded)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return folded;
}

TreeFolders::TreeFolders(SharedDirectory base) : base_(std::move(base)) {
    struct stat info;
    if (base_ != nullptr && ::fstat(base_->get(), &info) == 0) base_device_ = info.st_dev;
    file_systems_.emplace(base_device_, base_);
}

TreeFolders::Opened TreeFolders::open(std::string_view path) {
    std::vector<std::string> names = names_of(path);
    size_t shared = 0;
    while (shared < names.size() && shared < chain_.size() && chain_[shared].first == names[shared])
        ++shared;
    chain_.resize(shared);
    size_t length = 0;  // of the path opened so far
    for (size_t i = 0; i < shared; ++i) length += names[i].size() + (i > 0 ? 1 : 0);
    for (size_t i = shared; i < names.size(); ++i) {
        const SharedDirectory &parent = i == 0 ? base_ : chain_.back().second.folder;
        const bool parent_made = i > 0 && chain_.back().second.made;
        Opened opened = step(parent, parent_made, names[i], path, length);
        if (opened.step != Step::kOpened) return opened;
        chain_.emplace_back(names[i], opened);
        length += names[i].size() + (i > 0 ? 1 : 0);
    }
    if (chain_.empty()) return {Step::kOpened, base_, base_device_, 0};
    return chain_.back().second;
}

// Opens `name` in `parent` (the folder at path's first parent_length
// bytes), making it if it is missing: at once in a folder this object made,
// where nothing else is expected.
TreeFolders::Opened TreeFolders::step(const SharedDirectory &parent, bool parent_made,
                                      const std::string &name, std::string_view path,
                                      size_t parent_length) {
    Opened opened;
    FileDescriptor folder;
    if (!parent_made) folder = open_folder(parent->get(), name);
    if (parent_made || (!folder.valid() && errno == ENOENT)) {
        // Made here, then opened like any other: whatever is put at the
        // name in between is refused the same way.
        if (::mkdirat(parent->get(), name.c_str(), 0755) == 0) {
            opened.made = true;
            changed(path.substr(0, parent_length));
        } else if (errno != EEXIST) {
            opened.error = errno;
            return opened;
        }
        folder = open_folder(parent->get(), name);
    }
    if (!folder.valid()) {
        opened.error = errno;
        // O_NOFOLLOW refuses a link with ELOOP, O_DIRECTORY anything else
        // with ENOTDIR.
        if (errno == ELOOP || errno == ENOTDIR) opened.step = Step::kOccupied;
        opened.blocked = parent_length + (parent_length > 0 ? 1 : 0) + name.size();
        return opened;
    }
    struct stat info;
    if (::fstat(folder.get(), &info) != 0) {
        opened.error = errno;
        return opened;
    }
    if (opened.made) {
        const std::string made(
            path.substr(0, parent_length + (parent_length > 0 ? 1 : 0) + name.size()));
        made_.emplace(folded_path(made), made);
    }
    opened.step = Step::kOpened;
    opened.device = info.st_dev;
    opened.folder = std::make_shared<const FileDescriptor>(std::move(folder));
    file_systems_.try_emplace(info.st_dev, opened.folder);
    return opened;
}

const std::string *TreeFolders::made_folder(std::string_view path) const {
    auto found = made_.find(folded_path(path));
    return found == made_.end() ? nullptr : &found->second;
}

void TreeFolders::remove_made() {
    for (size_t i = chain_.size(); i-- > 0;) {
        if (!chain_[i].second.made) break;
        const SharedDirectory &parent = i == 0 ? base_ : chain_[i - 1].second.folder;
        if (::unlinkat(parent->get(), chain_[i].first.c_str(), AT_REMOVEDIR) != 0) break;
    }
    chain_.clear();
}

void TreeFolders::changed(std::string_view path) {
    if (changed_.find(path) == changed_.end()) changed_.emplace(path);
}

bool TreeFolders::flush() {
    if (syncfs_reports_errors()) {
        // One flush of a file system writes out every entry made on it.
        for (const auto &[device, folder] : file_systems_)
            if (::syncfs(folder->get()) != 0) return false;
        return true;
    }
    // A failed fsync is never retried (see sync_directory).
    for (const std::string &path : changed_) {
        Opened opened = open(path);
        if (opened.step != Step::kOpened) {
            if (opened.error == 0) errno = ENOTDIR;
            return false;
        }
        if (::fsync(opened.folder->get()) != 0) return false;
    }
    return true;
}

}  // namespace kuvo
