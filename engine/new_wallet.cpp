/*
 * Makes a new wallet file in two steps. prepare_new_wallet settles the path and derives the key,
 * making no folder or file itself; publish_new_wallet then makes the folders, lets the caller's
 * function fill a new file and links it under the path. The NewWallet filled by the first step
 * carries the path and folders to the second, while key and salt go to the caller's buffers.
 */
#include "new_wallet.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "posix_file.hpp"

namespace kuvo {

namespace {

// A link that leads nowhere is something too: a file created through it
// would appear elsewhere.
bool something_at(const std::string &path) {
    // An lstat that fails for some other reason also reads as nothing there.
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

Status prepare_new_wallet(NewWallet &out, const WalletPlace &place, const char *password,
                          size_t password_length, const KeyDerivation &derivation,
                          const DerivationProgress &progress, unsigned char *key_out,
                          unsigned char *salt_out) {
    // The wallet appears where it was named, whatever directory its
    // program goes to meanwhile.
    auto path = place.file_from_root();
    if (!path) return Status::failed(WALLET_FILE_OPEN_FAILED);
    if (something_at(*path)) return Status::failed(WALLET_ALREADY_EXISTS, EEXIST);
    out.path = std::move(*path);
    // For a wallet named by path, home and folder are not touched: they must come in empty, since
    // publishing makes directories whenever folder is not.
    if (place.in_home()) {
        auto home = home_directory();
        if (!home) return Status::failed(WALLET_FILE_OPEN_FAILED);
        out.home = *home;
        out.folder = wallet_directory_in(*home, place.application_name);
    }
    Cipher cipher;
    unsigned char unused_iv[kIvSize];  // each save draws its own
    Status status = cipher_for_new_file(cipher, derivation, password, password_length, key_out,
                                        unused_iv, salt_out, progress);
    return status.as_unless_cancelled(WALLET_ENCRYPT_FAILED);
}

Status publish_new_wallet(const NewWallet &made, const std::function<Status(int fd)> &write) {
    if (!made.folder.empty() && !create_directory_chain(made.home, made.folder))
        return Status::failed(WALLET_FILE_OPEN_FAILED);
    if (something_at(made.path)) return Status::failed(WALLET_ALREADY_EXISTS, EEXIST);
    NewFile file;
    if (!file.create(made.path, 0600)) return Status::failed(WALLET_FILE_OPEN_FAILED);
    Status written = write(file.get());
    if (!written.ok()) return written;
    // EEXIST here means the name was taken while the file was being written.
    if (!file.publish())
        return Status::failed(errno == EEXIST ? WALLET_ALREADY_EXISTS : WALLET_FILE_OPEN_FAILED);
    return Status();
}

}  // namespace kuvo
