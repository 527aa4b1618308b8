// Every entry of a wallet written out straight from its file, without
// opening the wallet into memory: the whole file is hashed first and its
// tag compared, so that nothing is handed out of a damaged wallet, then its
// body streams once more through a few piece buffers (DecryptedBody),
// decrypted on the digest workers, and each value goes to the descriptor
// its caller gives for it. Memory stays a few MiB whatever the wallet's
// size.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "arguments.hpp"
#include "call_options.hpp"
#include "coding.hpp"
#include "decrypted_body.hpp"
#include "guarded.hpp"
#include "location.hpp"
#include "opened_source.hpp"
#include "posix_file.hpp"
#include "progress.hpp"
#include "record_walk.hpp"
#include "secure_memory.hpp"
#include "tag_check.hpp"
#include "tree_block_reading.hpp"

namespace kuvo {
namespace {

constexpr uint64_t kHead = 8;

struct Outputs {
    wallet_value_output output;
    wallet_value_written written;
    void *user_data;
};

// Writes one value to `fd` as it passes; a write that fails leaves the rest
// of the value unwritten (it is still read, for the tag).
Status pass_value(const OpenedSource &source, DecryptedBody &body, uint64_t size, int fd,
                  const Outputs &outputs) {
    int error = 0;
    Status status = body.take(size, [&](const unsigned char *bytes, size_t length) {
        if (fd >= 0 && error == 0 && !write_full(fd, bytes, length))
            error = errno != 0 ? errno : EIO;
        return Status();
    });
    if (!status.ok() || fd < 0) return status;
    // Written over in place since the tag was compared: what was read is
    // not what the tag vouched for, and is handed on as nothing.
    if (!unchanged_since_opened(source)) return Status::failed(WALLET_DECRYPT_FAILED, 0);
    errno = error;
    outputs.written(outputs.user_data, fd, error == 0 ? 1 : 0);
    return Status();
}

// The records, in order: each key is handed to `output`, which gives the
// descriptor its value goes to (or -1).
Status pass_records(const OpenedSource &source, DecryptedBody &body, const Outputs &outputs) {
    const uint64_t size = source.header.data_size();
    WipedVector key;
    for (uint64_t index = 0; index < source.header.entry_count(); ++index) {
        unsigned char head[kHead];
        Status status = body.read(head, kHead);
        if (!status.ok()) return status;
        const uint32_t key_size = load_u32(head), value_size = load_u32(head + 4);
        if (uint64_t{key_size} + value_size > size - body.offset())
            return Status::failed(WALLET_DECRYPT_FAILED, 0);
        key.resize(key_size);
        status = body.read(key.data(), key_size);
        if (!status.ok()) return status;
        const int fd = outputs.output(outputs.user_data, key.data(), key_size, value_size);
        status = pass_value(source, body, value_size, fd, outputs);
        if (!status.ok()) return status;
    }
    return Status();
}

Status extract_all(const char *password, size_t password_length, const WalletPlace &place,
                   const Outputs &outputs, const CallOptions &options) {
    OpenedSource source;
    Status status = open_wallet_source(source, place, password, password_length, options.flags,
                                       options.progress.derivation);
    if (!status.ok()) return status;
    // The same span of the file as a walk tells, for its hashing.
    ProgressTeller progress(options.progress, source.covered() - kPreambleSize);
    if (source.layout.has_trailer) status = check_tag(source, progress);
    if (!status.ok()) return status;
    // The records must add up as an opening finds them, before any is used.
    BodyWindow window(source);
    status = walk_records(source, window, [](const WalkedRecord &) { return Status(); });
    // The tree's items too: a block an opening refuses hands out nothing.
    if (status.ok()) status = walk_tree_block(source, [](const TreeItem &) { return Status(); });
    if (!status.ok()) return status;
    if (!unchanged_since_opened(source)) return Status::failed(WALLET_DECRYPT_FAILED, 0);
    DecryptedBody body(source);
    status = pass_records(source, body, outputs);
    if (!status.ok()) return status;
    return body.finish();
}

}  // namespace
}  // namespace kuvo

using namespace kuvo;

extern "C" {

int wallet_extract_all(const char *password, size_t password_length, const char *wallet_name,
                       const char *application_name, wallet_value_output output,
                       wallet_value_written written, void *user_data,
                       const wallet_options *options) {
    CallOptions taken;
    if (!read_options(options, WALLET_TRUST_LEGACY, taken)) return WALLET_INVALID_ARGUMENT;
    const WalletPlace place{wallet_name, application_name, taken.path};
    if (!place.usable() || output == nullptr || written == nullptr ||
        !password_to_read(password, password_length))
        return WALLET_INVALID_ARGUMENT;
    return guarded([&] {
        return extract_all(password, password_length, place, Outputs{output, written, user_data},
                           taken);
    });
}

}  // extern "C"
