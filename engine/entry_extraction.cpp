// One entry read straight out of a wallet file, without opening the wallet
// into memory. The records are walked first where they lie (record_walk.hpp)
// to find where the entry's value is. Then the whole file streams through the
// digest workers, and the worker that has hashed a piece also decrypts the
// part of the value it holds and writes it where it belongs in the output:
// decryption, hashing and writing all run at once. The tag, compared at the
// end, decides whether what was written is the entry.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "arguments.hpp"
#include "call_options.hpp"
#include "checked_reader.hpp"
#include "coding.hpp"
#include "crypto.hpp"
#include "guarded.hpp"
#include "location.hpp"
#include "opened_source.hpp"
#include "piece_stream.hpp"
#include "posix_file.hpp"
#include "progress.hpp"
#include "record_walk.hpp"
#include "secure_memory.hpp"
#include "trailer.hpp"
#include "tree_block_reading.hpp"

namespace kuvo {
namespace {

// Where a value lies in the body.
struct ValueRange {
    uint64_t begin;
    uint64_t end;
};

// A key to look for, and where the value of its first record lies.
struct Sought {
    const unsigned char *key;
    uint32_t key_size;
    std::optional<ValueRange> found;
};

// Walks every record head as an opening checks them (walk_records), noting
// for each sought key where the value of its first record lies, and, when
// `path_keys` is given, whether any key holds a '/'.
Status locate(const OpenedSource &source, Sought *sought, size_t count, bool *path_keys) {
    BodyWindow window(source);
    return walk_records(source, window, [&](const WalkedRecord &record) {
        bool failed = false;
        for (size_t i = 0; i < count && !failed; ++i) {
            Sought &s = sought[i];
            if (!s.found && record.key_size == s.key_size &&
                window.holds(record.key_at(), s.key, s.key_size, failed))
                s.found = ValueRange{record.value_at(), record.value_at() + record.value_size};
        }
        if (path_keys != nullptr && !*path_keys && !failed)
            *path_keys = window.contains(record.key_at(), record.key_size, '/', failed);
        return failed ? Status::failed(WALLET_FILE_OPEN_FAILED) : Status();
    });
}

// The key itself, then, with WALLET_BASE_NAME_FALLBACK, what follows its
// last '/' (none without one). Returns how many to look for.
size_t keys_sought(const unsigned char *key, uint32_t key_size, unsigned flags, Sought *sought) {
    sought[0] = {key, key_size, std::nullopt};
    if ((flags & WALLET_BASE_NAME_FALLBACK) == 0 || key_size == 0) return 1;
    const unsigned char *slash = nullptr;
    for (const unsigned char *at = key; at < key + key_size; ++at)
        if (*at == '/') slash = at;
    if (slash == nullptr) return 1;
    sought[1] = {slash + 1, static_cast<uint32_t>(key + key_size - (slash + 1)), std::nullopt};
    return 2;
}

// Which of the sought keys answers (1 or 2, 0 for none): the key itself,
// else its base name, and that only in a wallet without path keys, where a
// path can mean nothing else. In a wallet of trees, a path names exactly
// that entry: a retrieval, like a retried --delete, must never fall on
// another entry that shares its base name.
int answering(const Sought *sought, size_t count, bool path_keys) {
    if (sought[0].found) return 1;
    return count > 1 && sought[1].found && !path_keys ? 2 : 0;
}

// Streams the file through the digest workers; each worker decrypts the
// part of the value in the piece it has hashed and writes it to `out`.
class ValueStream {
public:
    ValueStream(OpenedSource &source, std::optional<ValueRange> value, int out,
                ProgressTeller &progress)
        : value_(value),
          writer_(out, WALLET_OUTPUT_FAILED),
          write_(value.has_value() && out >= 0),
          key_(source.key.data()),
          reader_(source, CheckedReader::Pieces::kAsStored,
                  [this](size_t index) { return write_piece(index); }) {
        // The same span of the file as an opening tells.
        reader_.tell(progress);
    }

    // Reads the rest of the file; OK when every piece was hashed and its
    // part written, and the tag matches.
    Status run() {
        Status status = reader_.read_rest();
        if (!status.ok()) return status;
        bool matches = reader_.tag_matches();
        if (writer_.failed()) return writer_.failure();
        return matches ? Status() : Status::failed(WALLET_DECRYPT_FAILED, 0);
    }

private:
    bool write_piece(size_t index) {
        if (!write_) return true;
        auto [piece_begin, piece_end] = reader_.body_range(index);
        uint64_t begin = std::max(piece_begin, value_->begin);
        uint64_t end = std::min(piece_end, value_->end);
        if (begin >= end) return true;
        // Whole blocks around the value's part; the block before the first
        // is its IV, in this piece or kept aside from the one before.
        uint64_t first = begin / kCipherBlock * kCipherBlock;
        uint64_t last = std::min(piece_end, (end + kCipherBlock - 1) / kCipherBlock * kCipherBlock);
        unsigned char *body = reader_.body_of(index);
        const unsigned char *iv = first == piece_begin ? reader_.chain(index)
                                                       : body + (first - piece_begin) - kIvSize;
        unsigned char *blocks = body + (first - piece_begin);
        Cipher cipher;
        if (!cipher.start(key_, iv).ok() || !cipher.decrypt_in_place(blocks, last - first).ok())
            return false;
        return writer_.write(blocks + (begin - first), end - begin, begin - value_->begin);
    }

    std::optional<ValueRange> value_;
    PieceWriter writer_;
    bool write_;
    const unsigned char *key_;
    CheckedReader reader_;  // last: its workers stop before the members they use go
};

// A body without a trailer has no tag: only the value's blocks are read,
// decrypted and written.
Status write_bare_value(OpenedSource &source, const ValueRange &value, int out) {
    if (value.begin == value.end) return Status();
    constexpr uint64_t kRun = uint64_t{1} << 20;
    WipedBuffer buffer(kRun);
    uint64_t first = value.begin / kCipherBlock * kCipherBlock;
    uint64_t last = std::min(source.layout.body_length,
                             (value.end + kCipherBlock - 1) / kCipherBlock * kCipherBlock);
    BodyReader reader(source, first);
    for (uint64_t at = first; at < last;) {
        uint64_t run = std::min(kRun, last - at);
        Status status = reader.read(buffer.data(), run);
        if (!status.ok()) return status;
        uint64_t begin = std::max(at, value.begin), end = std::min(at + run, value.end);
        if (!pwrite_full(out, buffer.data() + (begin - at), end - begin,
                         static_cast<long long>(begin - value.begin)))
            return Status::failed(WALLET_OUTPUT_FAILED);
        at += run;
    }
    return Status();
}

Status extract_entry(const char *password, size_t password_length, const WalletPlace &place,
                     const unsigned char *key, uint32_t key_size, int out,
                     const CallOptions &options, int &found_out, TreeAttributes &attributes) {
    const unsigned flags = options.flags;
    OpenedSource source;
    Status status = open_wallet_source(source, place, password, password_length, flags,
                                       options.progress.derivation);
    if (!status.ok()) return status;
    // The same span of the file as an opening tells.
    ProgressTeller progress(options.progress, source.layout.has_trailer
                                                  ? source.covered() - kPreambleSize
                                                  : source.layout.body_length);
    if (progress.cancelled()) return Status::failed(WALLET_CANCELLED, 0);
    Sought sought[2];
    const size_t count = keys_sought(key, key_size, flags, sought);
    bool path_keys = false;
    status = locate(source, sought, count, count > 1 ? &path_keys : nullptr);
    // A damaged block is refused as an opening refuses it.
    if (status.ok()) status = read_tree_block(source, attributes);
    if (!status.ok()) return status;
    const int which = answering(sought, count, path_keys);
    const std::optional<ValueRange> value = which != 0 ? sought[which - 1].found : std::nullopt;
    if (source.layout.has_trailer) {
        ::posix_fadvise(source.file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        ValueStream stream(source, value, out, progress);
        status = stream.run();
        if (!status.ok()) return status;
    } else if (value && out >= 0) {
        status = write_bare_value(source, *value, out);
        if (!status.ok()) return status;
    }
    if (!progress.tell(progress.total())) return Status::failed(WALLET_CANCELLED, 0);
    found_out = which;
    return Status();
}

void copy_file_item(const TreeAttributes &attributes, const void *key, uint32_t key_size,
                    wallet_item &out) {
    out = wallet_item{};
    const TreeItem *item = attributes.find(TreeItem::Kind::kFile,
                                           std::string_view(static_cast<const char *>(key),
                                                            key_size));
    if (item == nullptr) return;
    out.kind = WALLET_ITEM_FILE;
    out.name = static_cast<const char *>(key);
    out.name_size = key_size;
    out.mode = item->mode;
    out.mtime_seconds = item->seconds;
    out.mtime_nanoseconds = item->nanoseconds;
}

// True for a descriptor opened with O_APPEND, where pwrite ignores the
// offset it is given. One that cannot be asked is left to fail at its
// first write, which says why.
bool appends(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    return flags != -1 && (flags & O_APPEND) != 0;
}

}  // namespace
}  // namespace kuvo

using namespace kuvo;

extern "C" {

int wallet_extract_entry(const char *password, size_t password_length, const char *wallet_name,
                         const char *application_name, const void *key, uint32_t key_size, int fd,
                         int *found_out) {
    return wallet_extract_entry_ex(password, password_length, wallet_name, application_name, key,
                                   key_size, fd, found_out, nullptr);
}

int wallet_extract_entry_ex(const char *password, size_t password_length, const char *wallet_name,
                            const char *application_name, const void *key, uint32_t key_size,
                            int fd, int *found_out, const wallet_options *options) {
    CallOptions taken;
    if (!read_options(options, WALLET_TRUST_LEGACY | WALLET_BASE_NAME_FALLBACK, taken))
        return WALLET_INVALID_ARGUMENT;
    const WalletPlace place{wallet_name, application_name, taken.path};
    if (!place.usable() || found_out == nullptr || !password_to_read(password, password_length) ||
        !bytes_usable(key, key_size))
        return WALLET_INVALID_ARGUMENT;
    // Pieces are written at their offsets, by workers that finish in any
    // order; a descriptor that appends puts each wherever the file ends.
    if (fd >= 0 && appends(fd)) {
        errno = EINVAL;
        return WALLET_INVALID_ARGUMENT;
    }
    return guarded([&] {
        int found = 0;
        TreeAttributes attributes;
        Status status = extract_entry(password, password_length, place,
                                      static_cast<const unsigned char *>(key), key_size, fd, taken,
                                      found, attributes);
        if (!status.ok()) return status;
        *found_out = found;
        if (taken.item_out != nullptr) {
            *taken.item_out = wallet_item{};
            if (found == 1) copy_file_item(attributes, key, key_size, *taken.item_out);
        }
        return status;
    });
}

}  // extern "C"
