// One entry read straight out of a wallet file, without opening the wallet
// into memory. The records are walked first, each record's head decrypted
// where it lies (a CBC block needs only the ciphertext block before it), to
// find where the entry's value is. Then the whole file streams through the
// digest workers, and the worker that has hashed a piece also decrypts the
// part of the value it holds and writes it where it belongs in the output:
// decryption, hashing and writing all run at once. The tag, compared at the
// end, decides whether what was written is the entry.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

#include "coding.hpp"
#include "crypto.hpp"
#include "guarded.hpp"
#include "location.hpp"
#include "piece_stream.hpp"
#include "posix_file.hpp"
#include "secure_memory.hpp"
#include "trailer.hpp"
#include "wallet_reading.hpp"

namespace kuvo {
namespace {

// A wallet file ready to be read: its key, preamble, header and layout.
struct WalletSource {
    FileDescriptor file;
    Cipher cipher;
    wallet_header header;
    unsigned char preamble[kPreambleSize] = {};
    WipedBytes<kKeySize> key;
    FileLayout layout;
};

// Opens the wallet file and checks it as an opening does: the password, the
// version, and a body exactly as long as the header announces.
Status open_source(WalletSource &source, const char *password, size_t password_length,
                   const char *wallet_name, const char *application_name) {
    Status status = open_wallet_for_reading(wallet_name, application_name, password,
                                            password_length, source.file, source.cipher,
                                            source.preamble, source.key.data(), source.header);
    if (!status.ok()) return status;
    if (!source.header.magic_matches()) return Status::failed(WALLET_WRONG_PASSWORD, 0);
    if (!source.header.version_supported()) return Status::failed(WALLET_UNSUPPORTED_VERSION, 0);
    struct stat info;
    if (::fstat(source.file.get(), &info) != 0 ||
        !read_layout(source.file.get(), static_cast<uint64_t>(info.st_size), kBodyAlignment,
                     source.layout))
        return Status::failed(WALLET_FILE_OPEN_FAILED);
    if (source.layout.body_length != round_up_to_body_alignment(source.header.data_size()))
        return Status::failed(WALLET_DECRYPT_FAILED, 0);
    return Status();
}

// Where a value lies in the body.
struct ValueRange {
    uint64_t begin;
    uint64_t end;
};

// Reads the body's whole blocks [first, first + length) with the ciphertext
// block before them (their IV) into `buffer`, kIvSize + length bytes, and
// decrypts them in place behind that block.
Status read_plaintext(const WalletSource &source, uint64_t first, uint64_t length,
                      unsigned char *buffer) {
    long long at = static_cast<long long>(kPreambleSize + first - kIvSize);
    if (!pread_exactly(source.file.get(), buffer, kIvSize + length, at))
        return Status::failed(WALLET_FILE_OPEN_FAILED);
    Cipher cipher;
    if (!cipher.start(source.key.data(), buffer).ok() ||
        !cipher.decrypt_in_place(buffer + kIvSize, length).ok())
        return Status::failed(WALLET_DECRYPT_FAILED);
    return Status();
}

// Plaintext of a body on disk, decrypted a window at a time wherever it is
// asked for: walking many small records reads and decrypts each window
// once, and a jump over a large value reads nothing of it.
class BodyWindow {
public:
    static constexpr size_t kWindow = size_t{64} << 10;
    explicit BodyWindow(const WalletSource &source) : source_(source), bytes_(kWindow + kIvSize) {}

    // The plaintext of the body's bytes [offset, offset + length), with
    // length at most kWindow / 2; null (errno set) if they could not be read.
    const unsigned char *at(uint64_t offset, size_t length) {
        if (offset < begin_ || offset + length > end_) {
            if (!load(offset / kCipherBlock * kCipherBlock)) return nullptr;
        }
        return bytes_.data() + kIvSize + (offset - begin_);
    }

    // Whether the body's bytes from `offset` on are `size` bytes of `key`.
    bool holds(uint64_t offset, const unsigned char *key, uint64_t size, bool &failed) {
        for (uint64_t done = 0; done < size;) {
            size_t part = static_cast<size_t>(std::min<uint64_t>(size - done, kWindow / 2));
            const unsigned char *bytes = at(offset + done, part);
            if (bytes == nullptr) return !(failed = true);
            if (std::memcmp(bytes, key + done, part) != 0) return false;
            done += part;
        }
        return true;
    }

private:
    // Reads and decrypts the window from `begin` on.
    bool load(uint64_t begin) {
        uint64_t length = std::min<uint64_t>(kWindow, source_.layout.body_length - begin);
        if (!read_plaintext(source_, begin, length, bytes_.data()).ok()) return false;
        begin_ = begin;
        end_ = begin + length;
        return true;
    }

    const WalletSource &source_;
    WipedBuffer bytes_;  // the IV block, then the window's plaintext
    uint64_t begin_ = 0, end_ = 0;
};

// Walks every record head as an opening checks them, noting where the
// value of the first record of this key lies: the records must fill the
// data exactly and number the header's entry count, or the file is damaged
// and refused as an opening refuses it.
Status locate(const WalletSource &source, const unsigned char *key, uint32_t key_size,
              std::optional<ValueRange> &found) {
    constexpr size_t kHead = 8;  // key size and value size, 4 bytes each
    const uint64_t size = source.header.data_size();
    BodyWindow window(source);
    uint64_t offset = 0, count = 0;
    for (; offset < size; ++count) {
        if (size - offset < kHead) return Status::failed(WALLET_DECRYPT_FAILED, 0);
        const unsigned char *head = window.at(offset, kHead);
        if (head == nullptr) return Status::failed(WALLET_FILE_OPEN_FAILED);
        uint32_t record_key_size = load_u32(head), value_size = load_u32(head + 4);
        uint64_t value_begin = offset + kHead + record_key_size;
        uint64_t length = kHead + record_key_size + static_cast<uint64_t>(value_size);
        if (length > size - offset) return Status::failed(WALLET_DECRYPT_FAILED, 0);
        bool failed = false;
        if (!found && record_key_size == key_size &&
            window.holds(offset + kHead, key, key_size, failed))
            found = ValueRange{value_begin, value_begin + value_size};
        if (failed) return Status::failed(WALLET_FILE_OPEN_FAILED);
        offset += length;
    }
    if (count != source.header.entry_count()) return Status::failed(WALLET_DECRYPT_FAILED, 0);
    return Status();
}

// Streams the file through the digest workers; each worker decrypts the
// part of the value in the piece it has hashed and writes it to `out`.
class ValueStream {
public:
    static constexpr size_t kInFlight = 16;  // as many as a file decryption keeps
    ValueStream(WalletSource &source, std::optional<ValueRange> value, int out)
        : source_(source),
          value_(value),
          out_(out),
          covered_(kPreambleSize + source.layout.body_length),
          pieces_(source.file.get(), source.preamble, covered_, kInFlight,
                  [this](size_t index) { return write_piece(index); }) {}

    // Reads the rest of the file; OK when every piece was hashed and its
    // part written, and the tag matches.
    Status run() {
        if (!pieces_.read(covered_ - pieces_.offset()))
            return Status::failed(errno == 0 ? WALLET_DECRYPT_FAILED : WALLET_FILE_OPEN_FAILED);
        bool matches = trailer_matches(pieces_.digests(), source_.key.data(),
                                       source_.layout.trailer);
        if (int error = write_error_.load(); error != 0)
            return Status::failed(WALLET_OUTPUT_FAILED, error);
        return matches ? Status() : Status::failed(WALLET_DECRYPT_FAILED, 0);
    }

private:
    bool write_piece(size_t index) {
        if (!value_ || out_ < 0) return true;
        auto [piece_begin, piece_end] = body_range_of_piece(index, covered_, kPreambleSize);
        uint64_t begin = std::max(piece_begin, value_->begin);
        uint64_t end = std::min(piece_end, value_->end);
        if (begin >= end) return true;
        // Whole blocks around the value's part; the block before the first
        // is its IV, in this piece or kept aside from the one before.
        uint64_t first = begin / kCipherBlock * kCipherBlock;
        uint64_t last = std::min(piece_end, (end + kCipherBlock - 1) / kCipherBlock * kCipherBlock);
        unsigned char *body = pieces_.body_of(index);
        const unsigned char *iv =
            first == piece_begin ? pieces_.chain(index) : body + (first - piece_begin) - kIvSize;
        unsigned char *blocks = body + (first - piece_begin);
        Cipher cipher;
        if (!cipher.start(source_.key.data(), iv).ok() ||
            !cipher.decrypt_in_place(blocks, last - first).ok())
            return false;
        long long at = static_cast<long long>(begin - value_->begin);
        if (!pwrite_full(out_, blocks + (begin - first), end - begin, at)) {
            write_error_ = errno;
            return false;
        }
        // The disk takes the value while the rest of the file is read, so
        // that a flush of the output afterwards has little left.
        start_writeback(out_, at, end - begin);
        return true;
    }

    WalletSource &source_;
    std::optional<ValueRange> value_;
    int out_;
    uint64_t covered_;
    std::atomic<int> write_error_{0};  // errno of a failed write, from any worker
    CiphertextPieces pieces_;  // last: its workers stop before the members they use go
};

// A body of the older layout has no tag: only the value's blocks are read,
// decrypted and written.
Status write_bare_value(WalletSource &source, const ValueRange &value, int out) {
    constexpr uint64_t kRun = uint64_t{1} << 20;
    WipedBuffer buffer(kIvSize + kRun);
    for (uint64_t begin = value.begin; begin < value.end;) {
        uint64_t first = begin / kCipherBlock * kCipherBlock;
        uint64_t last = std::min({first + kRun, source.layout.body_length,
                                  (value.end + kCipherBlock - 1) / kCipherBlock * kCipherBlock});
        Status status = read_plaintext(source, first, last - first, buffer.data());
        if (!status.ok()) return status;
        uint64_t end = std::min(last, value.end);
        if (!pwrite_full(out, buffer.data() + kIvSize + (begin - first), end - begin,
                         static_cast<long long>(begin - value.begin)))
            return Status::failed(WALLET_OUTPUT_FAILED);
        begin = end;
    }
    return Status();
}

Status extract_entry(const char *password, size_t password_length, const char *wallet_name,
                     const char *application_name, const unsigned char *key, uint32_t key_size,
                     int out, int &found_out) {
    WalletSource source;
    Status status = open_source(source, password, password_length, wallet_name,
                                application_name);
    if (!status.ok()) return status;
    std::optional<ValueRange> value;
    status = locate(source, key, key_size, value);
    if (!status.ok()) return status;
    if (source.layout.has_trailer) {
        ::posix_fadvise(source.file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        ValueStream stream(source, value, out);
        status = stream.run();
        if (!status.ok()) return status;
    } else if (value && out >= 0) {
        status = write_bare_value(source, *value, out);
        if (!status.ok()) return status;
    }
    found_out = value ? 1 : 0;
    return Status();
}

}  // namespace
}  // namespace kuvo

using namespace kuvo;

extern "C" {

int wallet_extract_entry(const char *password, size_t password_length, const char *wallet_name,
                         const char *application_name, const void *key, uint32_t key_size,
                         int fd, int *found_out) {
    if (wallet_name == nullptr || application_name == nullptr || found_out == nullptr ||
        (password == nullptr && password_length != 0) || (key == nullptr && key_size != 0) ||
        !is_plain_wallet_name(wallet_name) || !is_plain_application_name(application_name))
        return WALLET_INVALID_ARGUMENT;
    return guarded([&] {
        int found = 0;
        Status status = extract_entry(password, password_length, wallet_name, application_name,
                                      static_cast<const unsigned char *>(key), key_size, fd,
                                      found);
        if (status.ok()) *found_out = found;
        return status;
    });
}

}  // extern "C"
