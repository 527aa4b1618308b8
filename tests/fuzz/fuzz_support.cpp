/*
 * Turns plaintext into encrypted files and back. seal lays out salt, IV and ciphertext, then,
 * depending on the input's length, a key block and a trailer computed over all that precedes it.
 * unseal looks for the trailer at the end first, since its kind decides both which key to derive
 * and how many bytes to cut off before decrypting. Both directions go through run_cipher, and the
 * key comes from a one-entry cache shared by the whole process.
 */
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

// Fixed, so that sealing one input after another can reuse the cached key.
const unsigned char kSalt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const unsigned char kIv[16] = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};

// The cheapest hardened key a reader accepts: the fuzz build's derivation
// is a stand-in anyway, and the targets reach the key block's reading.
KeyDerivation hardened() {
    KeyDerivation d;
    d.algorithm = KeyDerivation::kArgon2id;
    d.passes = 1;
    d.memory_kib = 8;
    d.lanes = 1;
    return d;
}

// The key of kPassword and `salt`, derived once per salt and derivation.
const unsigned char *key_for(const unsigned char *salt, bool is_hardened) {
    // Only the latest key is kept: a call with another salt or kind derives again and overwrites
    // the buffer that earlier callers were given.
    static unsigned char key[32];
    static unsigned char key_salt[16];
    static bool derived = false, derived_hardened = false;
    if (!derived || derived_hardened != is_hardened || std::memcmp(key_salt, salt, 16) != 0) {
        ensure_crypto_ready();
        // The fuzz build's stand-in derivation cannot fail; a real one that
        // did would leave every trailer wrong, so stop rather than fuzz on.
        if (!derive_key(is_hardened ? hardened() : KeyDerivation{}, salt, key, kPassword,
                        kPasswordLength)
                 .ok())
            abort();
        std::memcpy(key_salt, salt, 16);
        derived = true;
        derived_hardened = is_hardened;
    }
    return key;
}

// `file` must begin with its 16-byte salt, from which the key is taken. The digests cover
// everything passed in, so a key block has to be appended before this call.
std::string trailer_for(const std::string &file, bool is_hardened) {
    auto *bytes = reinterpret_cast<const unsigned char *>(file.data());
    PieceDigests digests(file.size());
    for (size_t at = 0, index = 0; at < file.size(); at += kPieceSize, ++index)
        digests.add(index, bytes + at, std::min(kPieceSize, file.size() - at));
    Trailer trailer;
    make_trailer(digests, key_for(bytes, is_hardened), is_hardened, trailer);
    return std::string(reinterpret_cast<const char *>(trailer.bytes), kTrailerSize);
}

std::string run_cipher(const unsigned char *salt, const unsigned char *iv, std::string data,
                       bool encrypt, bool is_hardened) {
    const unsigned char *key = key_for(salt, is_hardened);
    Cipher cipher;
    (void)cipher.start(key, iv);
    // Rounds up to whole blocks: 17 bytes become 32, while 16 and 0 stay as they are.
    data.resize((data.size() + 15) / 16 * 16, '\0');
    if (encrypt) (void)cipher.encrypt_in_place(data.data(), data.size());
    else (void)cipher.decrypt_in_place(data.data(), data.size());
    return data;
}

}  // namespace

std::string seal(const uint8_t *plain, size_t size) {
    std::string body(reinterpret_cast<const char *>(plain), size);
    // 31 bytes give a hardened file, 32 a plain trailer and 30 none, though all three are padded
    // to 32.
    const bool is_hardened = size % 16 == 15;
    std::string file = std::string(reinterpret_cast<const char *>(kSalt), 16) +
                       std::string(reinterpret_cast<const char *>(kIv), 16) +
                       run_cipher(kSalt, kIv, body, true, is_hardened);
    if (is_hardened) {
        unsigned char block[kKeyBlockSize];
        // The same parameters key_for derived with, so the block describes the key actually used.
        store_key_block(hardened(), block);
        file.append(reinterpret_cast<const char *>(block), kKeyBlockSize);
        return file + trailer_for(file, true);
    }
    return size % 16 == 0 ? file + trailer_for(file, false) : file;
}

std::string unseal(const std::string &file, bool *with_trailer) {
    if (file.size() < 32) return {};
    Trailer trailer;
    size_t end = file.size();
    // 64 is salt, IV and two cipher blocks; a shorter file counts as having no trailer, and its
    // trailer bytes are never examined.
    if (end >= 64 + kTrailerSize)
        std::memcpy(trailer.bytes, file.data() + end - kTrailerSize, kTrailerSize);
    bool has = end >= 64 + kTrailerSize && trailer.has_marker();
    bool is_hardened = has && trailer.kind() == Trailer::kHardened;
    if (with_trailer != nullptr) *with_trailer = has;
    auto *bytes = reinterpret_cast<const unsigned char *>(file.data());
    size_t tail = has ? kTrailerSize + (is_hardened ? kKeyBlockSize : 0) : 0;
    // Zero padding added by seal stays in the result, as the original length is not stored.
    return run_cipher(bytes, bytes + 16, file.substr(32, end - 32 - tail), false, is_hardened);
}

const std::string &scratch_directory() {
    static const std::string directory = [] {
        // A writable array, because mkdtemp replaces the X's in place.
        char pattern[] = "/tmp/kuvo-fuzz-XXXXXX";
        return std::string(mkdtemp(pattern));
    }();
    return directory;
}

}  // namespace kuvo::fuzz
