#include "call_options.hpp"

#include <cstddef>
#include <cstring>

namespace kuvo {
namespace {

// Whether a record of `size` bytes holds the whole field at `offset`.
constexpr bool covers(size_t size, size_t offset, size_t length) { return offset + length <= size; }

}  // namespace

bool read_options(const wallet_options *given, unsigned accepted, CallOptions &out) {
    out = CallOptions{};
    if (given == nullptr) return true;
    const size_t size = given->size;
    if (!covers(size, offsetof(wallet_options, flags), sizeof given->flags) ||
        size > sizeof(wallet_options))
        return false;
    // Only the caller's bytes are read; the fields past them stay zero.
    wallet_options known{};
    std::memcpy(&known, given, size);
    if ((known.flags & ~accepted) != 0) return false;
    out.flags = known.flags;
    if (covers(size, offsetof(wallet_options, key_derivation), sizeof known.key_derivation))
        out.key_derivation = known.key_derivation;
    if (covers(size, offsetof(wallet_options, progress), sizeof known.progress))
        out.progress.told = known.progress;
    if (covers(size, offsetof(wallet_options, progress_data), sizeof known.progress_data))
        out.progress.user_data = known.progress_data;
    if (covers(size, offsetof(wallet_options, path), sizeof known.path)) out.path = known.path;
    return true;
}

}  // namespace kuvo
