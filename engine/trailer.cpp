#include "trailer.hpp"

#include <gcrypt.h>

#include <cstring>

#include "crypto.hpp"
#include "posix_file.hpp"
#include "secure_memory.hpp"

namespace kuvo {
namespace {

constexpr char kMarker[] = "kuvo_wallet_mac1";
constexpr char kHardenedMarker[] = "kuvo_wallet_mac2";
constexpr size_t kMarkerSize = sizeof kMarker - 1;
static_assert(sizeof kHardenedMarker == sizeof kMarker);
static_assert(kMarkerSize + kTagSize == kTrailerSize);

// The label is HKDF-Expand's info, followed by its one block counter.
constexpr unsigned char kMacKeyLabel[] = "kuvo_wallet mac key\x01";
constexpr size_t kMacKeyLabelSize = sizeof kMacKeyLabel - 1;

// HMAC-SHA-256 of `size` bytes at `data` under a 32-byte key; the result
// and the key stay in secure memory until copied out.
bool hmac_sha256(const unsigned char *key, const void *data, size_t size, unsigned char *out) {
    gcry_md_hd_t md = nullptr;
    if (gcry_md_open(&md, GCRY_MD_SHA256, GCRY_MD_FLAG_HMAC | GCRY_MD_FLAG_SECURE) != 0)
        return false;
    bool made = gcry_md_setkey(md, key, kKeySize) == 0;
    if (made) {
        gcry_md_write(md, data, size);
        const unsigned char *result = gcry_md_read(md, GCRY_MD_SHA256);
        made = result != nullptr;
        if (made) std::memcpy(out, result, kTagSize);
    }
    gcry_md_close(md);
    return made;
}

bool compute_tag(PieceDigests &digests, const unsigned char *key, unsigned char *tag_out) {
    ensure_crypto_ready();
    if (!digests.finish()) return false;
    WipedBytes<kKeySize> mac_key;
    if (!hmac_sha256(key, kMacKeyLabel, kMacKeyLabelSize, mac_key.data())) return false;
    const auto &all = digests.digests();
    return hmac_sha256(mac_key.data(), all.data(), all.size() * sizeof all[0], tag_out);
}

bool equal_in_constant_time(const unsigned char *a, const unsigned char *b, size_t size) {
    volatile unsigned char difference = 0;
    for (size_t i = 0; i < size; ++i) difference = difference | (a[i] ^ b[i]);
    return difference == 0;
}

}  // namespace

Trailer::Kind Trailer::kind() const {
    if (std::memcmp(bytes, kMarker, kMarkerSize) == 0) return kPlain;
    if (std::memcmp(bytes, kHardenedMarker, kMarkerSize) == 0) return kHardened;
    return kNone;
}

Status read_layout(int fd, uint64_t file_size, uint64_t unit, FileLayout &out) {
    out = FileLayout{};
    // A length that fits no layout (a preamble and a body of whole units,
    // then nothing, a trailer, or a key block and a trailer) is a file cut
    // or grown: damage, told before any key is derived, which would call it
    // a wrong password and send its owner retrying.
    if (file_size < kPreambleSize) return Status::failed(WALLET_DECRYPT_FAILED, 0);
    out.body_length = file_size - kPreambleSize;
    Trailer::Kind kind = Trailer::kNone;
    unsigned char end[kKeyBlockSize + kTrailerSize];
    if (file_size >= kPreambleSize + kTrailerSize) {
        // The trailer, and the key block before it if there is room for one.
        const bool room_for_key_block = file_size >= kPreambleSize + kKeyBlockSize + kTrailerSize;
        const size_t tail = room_for_key_block ? sizeof end : kTrailerSize;
        if (!pread_exactly(fd, end, tail, static_cast<long long>(file_size - tail)))
            return Status::failed(WALLET_FILE_OPEN_FAILED);
        std::memcpy(out.trailer.bytes, end + tail - kTrailerSize, kTrailerSize);
        kind = out.trailer.kind();
    }
    if (kind == Trailer::kNone)
        return out.body_length % unit == 0 ? Status() : Status::failed(WALLET_DECRYPT_FAILED, 0);
    const uint64_t around = kPreambleSize + kTrailerSize +
                            (kind == Trailer::kHardened ? kKeyBlockSize : 0);
    // A marker where its trailer cannot be (a trailer turned into the
    // other kind, a file cut or grown) is damage, as is a key block that no
    // reader accepts: refused before any key is derived.
    if (file_size < around || (file_size - around) % unit != 0)
        return Status::failed(WALLET_DECRYPT_FAILED, 0);
    if (kind == Trailer::kHardened && !load_key_block(end, out.derivation))
        return Status::failed(WALLET_DECRYPT_FAILED, 0);
    out.has_trailer = true;
    out.body_length = file_size - around;
    return Status();
}

bool make_trailer(PieceDigests &digests, const unsigned char *key, bool hardened, Trailer &out) {
    std::memcpy(out.bytes, hardened ? kHardenedMarker : kMarker, kMarkerSize);
    return compute_tag(digests, key, out.bytes + kMarkerSize);
}

bool trailer_matches(PieceDigests &digests, const unsigned char *key, const Trailer &trailer) {
    unsigned char tag[kTagSize];
    return compute_tag(digests, key, tag) && equal_in_constant_time(tag, trailer.tag(), kTagSize);
}

}  // namespace kuvo
