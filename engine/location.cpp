#include "location.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <kuvo/wallet.h>

#include "guarded.hpp"
#include "posix_file.hpp"

namespace kuvo {
namespace {

constexpr char kExtension[] = ".kvw";
constexpr size_t kExtensionSize = sizeof kExtension - 1;

bool names_wallet_file(const char *name) {
    size_t length = std::strlen(name);
    return length > kExtensionSize &&
           std::memcmp(name + length - kExtensionSize, kExtension, kExtensionSize) == 0;
}

// Appends a copy of the name less its extension; false if memory ran out.
bool append_name(char ***names, int *count, const char *file_name) {
    size_t length = std::strlen(file_name) - kExtensionSize;
    auto *copy = static_cast<char *>(std::malloc(length + 1));
    if (copy == nullptr) return false;
    auto *grown = static_cast<char **>(std::realloc(*names, sizeof(char *) * (*count + 1)));
    if (grown == nullptr) {
        std::free(copy);
        return false;
    }
    std::memcpy(copy, file_name, length);
    copy[length] = '\0';
    grown[*count] = copy;
    *names = grown;
    ++*count;
    return true;
}

}  // namespace

std::optional<std::string> home_directory() {
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 1024);
    passwd record;
    passwd *found = nullptr;
    int error;
    while ((error = ::getpwuid_r(::getuid(), &record, buffer.data(), buffer.size(), &found)) ==
           ERANGE)
        buffer.resize(buffer.size() * 2);
    if (error != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
    return std::string(found->pw_dir);
}

std::string wallet_directory_in(const std::string &home, const char *application_name) {
    return home + "/.config/kuvo/wallets/" + application_name + "/";
}

std::optional<std::string> wallet_directory(const char *application_name) {
    if (!is_plain_application_name(application_name)) return std::nullopt;
    auto home = home_directory();
    if (!home) return std::nullopt;
    return wallet_directory_in(*home, application_name);
}

bool is_plain_wallet_name(const char *wallet_name) {
    // The empty name would be the hidden file ".kvw", which no listing shows.
    return is_plain_name(wallet_name, std::strlen(wallet_name));
}

bool is_plain_application_name(const char *application_name) {
    return is_plain_wallet_name(application_name);
}

std::optional<std::string> build_wallet_path(const char *wallet_name,
                                             const char *application_name) {
    if (!is_plain_wallet_name(wallet_name)) return std::nullopt;
    auto directory = wallet_directory(application_name);
    if (!directory) return std::nullopt;
    return wallet_file_in(*directory, wallet_name);
}

std::string wallet_file_in(const std::string &directory, const char *wallet_name) {
    return directory + "/" + wallet_name + kExtension;
}

bool WalletPlace::usable() const {
    if (!in_home()) return path[0] != '\0';
    return wallet_name != nullptr && application_name != nullptr &&
           is_plain_wallet_name(wallet_name) && is_plain_application_name(application_name);
}

std::optional<std::string> WalletPlace::file() const {
    if (!in_home()) return std::string(path);
    return build_wallet_path(wallet_name, application_name);
}

std::optional<std::string> WalletPlace::file_from_root() const {
    auto named = file();
    if (!named || named->starts_with('/')) return named;
    std::unique_ptr<char, decltype(&std::free)> here(::getcwd(nullptr, 0), &std::free);
    if (!here) return std::nullopt;
    return std::string(here.get()) + "/" + *named;
}

bool create_directory_chain(const std::string &home, const std::string &directory) {
    struct stat info;
    if (::stat(home.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    std::string chain = directory;
    while (chain.size() > home.size() + 1 && chain.ends_with('/')) chain.pop_back();
    // Each folder made here is flushed into the one that holds it: the
    // wallet's own flushes make only its name in the last folder durable,
    // and a power loss would otherwise take the new folders, and the wallet
    // with them, after its creation was reported.
    for (size_t slash = chain.find('/', home.size() + 1);; slash = chain.find('/', slash + 1)) {
        const std::string folder = chain.substr(0, slash);
        if (::mkdir(folder.c_str(), 0700) == 0 && !sync_directory(parent_directory(folder)))
            return false;
        if (slash == std::string::npos) return true;
    }
}

}  // namespace kuvo

using namespace kuvo;

extern "C" {

int wallet_directory_path(char *buffer, size_t size, const char *application_name) {
    if (application_name == nullptr) return -1;
    // No buffer is fine only for asking the length; no path is that short,
    // so the status cannot be taken for one.
    if (buffer == nullptr && size != 0) return WALLET_INVALID_ARGUMENT;
    return guarded_or(-1, [&] {
        auto directory = wallet_directory(application_name);
        if (!directory) return -1;
        return std::snprintf(buffer, size, "%s", directory->c_str());
    });
}

int wallet_exists(const char *wallet_name, const char *application_name) {
    if (wallet_name == nullptr || application_name == nullptr) return WALLET_INVALID_ARGUMENT;
    return guarded_or(-1, [&] {
        auto path = build_wallet_path(wallet_name, application_name);
        struct stat info;
        return path && ::stat(path->c_str(), &info) == 0 ? 0 : -1;
    });
}

int wallet_remove(const char *wallet_name, const char *application_name) {
    if (wallet_name == nullptr || application_name == nullptr) return WALLET_INVALID_ARGUMENT;
    return guarded([&] {
        auto path = build_wallet_path(wallet_name, application_name);
        if (!path) return Status::failed(WALLET_INVALID_ARGUMENT, EINVAL);
        // Under the wallet file's lock, so that no save in progress puts
        // the wallet back. A wallet that is not there is removed already.
        FileDescriptor locked = open_and_lock(*path);
        if (!locked.valid()) {
            struct stat info;
            bool gone = errno == ENOENT;
            if (gone && ::lstat(path->c_str(), &info) != 0) return Status();
            if (!gone) return Status::failed(WALLET_FILE_OPEN_FAILED);
            // A dangling link: removed below like any wallet file.
        }
        if (::unlink(path->c_str()) != 0 && errno != ENOENT)
            return Status::failed(WALLET_FILE_OPEN_FAILED);
        return Status();
    });
}

char **wallet_list(const char *application_name, int *count_out) {
    if (application_name == nullptr || count_out == nullptr) return nullptr;
    return guarded_or<char **>(nullptr, [&]() -> char ** {
        auto path = wallet_directory(application_name);
        if (!path) return nullptr;
        Directory dir(*path);
        if (dir.get() == nullptr) return nullptr;
        char **names = nullptr;
        int count = 0;
        while (const dirent *entry = ::readdir(dir.get())) {
            // A name that cannot be copied is skipped; the others stay valid.
            if (names_wallet_file(entry->d_name) && names_regular_file(::dirfd(dir.get()), entry))
                append_name(&names, &count, entry->d_name);
        }
        *count_out = count;
        return names;
    });
}

}  // extern "C"
