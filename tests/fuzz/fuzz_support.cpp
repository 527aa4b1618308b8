#include "fuzz_support.hpp"

#include <stdlib.h>

#include <algorithm>
#include <cstring>

#include "crypto.hpp"
#include "handle.hpp"
#include "piece_digests.hpp"
#include "trailer.hpp"

namespace kuvo::fuzz {
namespace {

const unsigned char kSalt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const unsigned char kIv[16] = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};

// The key of kPassword and `salt`, derived once per salt.
const unsigned char *key_for(const unsigned char *salt) {
    static unsigned char key[32];
    static unsigned char key_salt[16];
    static bool derived = false;
    if (!derived || std::memcmp(key_salt, salt, 16) != 0) {
        ensure_crypto_ready();
        // The fuzz build's stand-in derivation cannot fail; a real one that
        // did would leave every trailer wrong, so stop rather than fuzz on.
        if (!derive_key(salt, key, kPassword, kPasswordLength).ok()) abort();
        std::memcpy(key_salt, salt, 16);
        derived = true;
    }
    return key;
}

std::string trailer_for(const std::string &file) {
    auto *bytes = reinterpret_cast<const unsigned char *>(file.data());
    PieceDigests digests(file.size());
    for (size_t at = 0, index = 0; at < file.size(); at += kPieceSize, ++index)
        digests.add(index, bytes + at, std::min(kPieceSize, file.size() - at));
    Trailer trailer;
    make_trailer(digests, key_for(bytes), trailer);
    return std::string(reinterpret_cast<const char *>(trailer.bytes), kTrailerSize);
}

std::string run_cipher(const unsigned char *salt, const unsigned char *iv, std::string data,
                       bool encrypt) {
    const unsigned char *key = key_for(salt);
    Cipher cipher;
    (void)cipher.start(key, iv);
    data.resize((data.size() + 15) / 16 * 16, '\0');
    if (encrypt) (void)cipher.encrypt_in_place(data.data(), data.size());
    else (void)cipher.decrypt_in_place(data.data(), data.size());
    return data;
}

}  // namespace

std::string seal(const uint8_t *plain, size_t size) {
    std::string body(reinterpret_cast<const char *>(plain), size);
    std::string file = std::string(reinterpret_cast<const char *>(kSalt), 16) +
                       std::string(reinterpret_cast<const char *>(kIv), 16) +
                       run_cipher(kSalt, kIv, body, true);
    return size % 16 == 0 ? file + trailer_for(file) : file;
}

std::string unseal(const std::string &file, bool *with_trailer) {
    if (file.size() < 32) return {};
    Trailer trailer;
    size_t end = file.size();
    if (end >= 64 + kTrailerSize)
        std::memcpy(trailer.bytes, file.data() + end - kTrailerSize, kTrailerSize);
    bool has = end >= 64 + kTrailerSize && trailer.has_marker();
    if (with_trailer != nullptr) *with_trailer = has;
    auto *bytes = reinterpret_cast<const unsigned char *>(file.data());
    return run_cipher(bytes, bytes + 16, file.substr(32, end - 32 - (has ? kTrailerSize : 0)),
                      false);
}

const std::string &scratch_directory() {
    static const std::string directory = [] {
        char pattern[] = "/tmp/kuvo-fuzz-XXXXXX";
        return std::string(mkdtemp(pattern));
    }();
    return directory;
}

}  // namespace kuvo::fuzz
