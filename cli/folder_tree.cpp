#include "folder_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <kuvo/wallet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "console.hpp"
#include "safe_name.hpp"

namespace {

bool is_dot_or_dot_dot(const char *name) {
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// A folder itself; a link to one is not (the walk follows none: no loop,
// nothing outside the folder given).
bool names_folder(int at, const dirent *entry) {
    if (is_dot_or_dot_dot(entry->d_name)) return false;
    if (entry->d_type == DT_DIR) return true;
    if (entry->d_type != DT_UNKNOWN) return false;
    struct stat info;
    return ::fstatat(at, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
}

// A symbolic link itself, asking the file system only when the entry does
// not say.
bool names_link(int at, const dirent *entry) {
    if (entry->d_type == DT_LNK) return true;
    if (entry->d_type != DT_UNKNOWN) return false;
    struct stat info;
    return ::fstatat(at, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

// The link `name` of the folder `at` as an item: its target exactly as it
// holds it, never looked up. False (errno set) if it cannot be read.
bool read_link(int at, const char *name, const std::string &path, FoundItem &out) {
    out = FoundItem{WALLET_ITEM_LINK, path, {}, {}};
    if (::fstatat(at, name, &out.info, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!S_ISLNK(out.info.st_mode)) {
        errno = EINVAL;  // replaced meanwhile
        return false;
    }
    // A target is at most PATH_MAX bytes, whatever the link's size says
    // (some file systems say 0).
    std::string target(PATH_MAX + 1, '\0');
    ssize_t length = ::readlinkat(at, name, target.data(), target.size());
    if (length < 0) return false;
    if (static_cast<size_t>(length) >= target.size() || length == 0) {
        errno = ENAMETOOLONG;
        return false;
    }
    target.resize(static_cast<size_t>(length));
    out.target = std::move(target);
    return true;
}

// Whether a file below the folder at `relative` may still have a key.
bool has_room_for_a_key(const std::string &relative) {
    const std::string shortest = relative + "/x";
    return wallet_is_path_key(shortest.c_str(), static_cast<uint32_t>(shortest.size() + 1)) != 0;
}

class TreeWalk {
public:
    explicit TreeWalk(bool recursive) : recursive_(recursive) {}

    // The folder open as `dir`, at `relative` (empty or ending in '/')
    // below the top one.
    void list(kuvo::Directory &dir, const std::string &shown, const std::string &relative) {
        const int at = ::dirfd(dir.get());
        std::vector<std::string> folders;
        while (const dirent *entry = ::readdir(dir.get())) {
            if (recursive_ && names_link(at, entry)) {
                keep_link(at, entry->d_name, shown, relative);
            } else if (kuvo::names_regular_file(at, entry)) {
                listing_.files.push_back(relative + entry->d_name);
            } else if (names_folder(at, entry)) {
                folders.emplace_back(entry->d_name);
            }
        }
        for (const std::string &name : folders) {
            const std::string folder = shown + name;
            if (!recursive_) {
                note("folder skipped: " + safe_name(folder.c_str()) + " (use --recursive)", false);
                continue;
            }
            // Below a folder whose path leaves no room for a key, nothing
            // could be stored: the walk stops there, its strings and depth
            // bounded by the longest key, not by what a tree may hold.
            if (!has_room_for_a_key(relative + name)) {
                note(message_about("failed to open directory for reading", folder,
                                   std::strerror(ENAMETOOLONG)),
                     true);
                continue;
            }
            // A link put at the name meanwhile is refused (ELOOP), as is
            // anything else that is no folder.
            kuvo::Directory inner(
                kuvo::open_file_at(at, name.c_str(),
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK));
            if (inner.get() == nullptr) {
                note(message_about("failed to open directory for reading", folder,
                                   std::strerror(errno)),
                     true);
                listing_.unread.push_back(relative + name);
                continue;
            }
            FoundItem item{WALLET_ITEM_FOLDER, relative + name, {}, {}};
            if (::fstat(::dirfd(inner.get()), &item.info) == 0) {
                listing_.items.push_back(std::move(item));
            } else {
                note(message_about("failed to open directory for reading", folder,
                                   std::strerror(errno)),
                     true);
            }
            list(inner, folder + "/", relative + name + "/");
        }
    }

    TreeListing take() { return std::move(listing_); }

private:
    void keep_link(int at, const char *name, const std::string &shown,
                   const std::string &relative) {
        FoundItem item;
        if (read_link(at, name, relative + name, item)) {
            listing_.items.push_back(std::move(item));
        } else {
            note(message_about("failed to read link", shown + name, std::strerror(errno)), true);
        }
    }

    void note(std::string message, bool failed) {
        listing_.notes.push_back({listing_.files.size(), std::move(message), failed});
    }

    bool recursive_;
    TreeListing listing_;
};

}  // namespace

TreeListing list_tree(kuvo::Directory &dir, const std::string &shown, bool recursive) {
    TreeWalk walk(recursive);
    walk.list(dir, shown, "");
    return walk.take();
}
