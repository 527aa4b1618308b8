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
    // The caller's record may be an older, shorter one of its own type:
    // only its bytes are read, never through a field it may not have.
    size_t size;
    std::memcpy(&size, given, sizeof size);
    if (!covers(size, offsetof(wallet_options, flags), sizeof(unsigned)) ||
        size > sizeof(wallet_options))
        return false;
    wallet_options known{};  // the fields past the caller's bytes stay zero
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
    if (covers(size, offsetof(wallet_options, derivation_progress),
               sizeof known.derivation_progress))
        out.progress.derivation.told = known.derivation_progress;
    if (covers(size, offsetof(wallet_options, derivation_data), sizeof known.derivation_data))
        out.progress.derivation.user_data = known.derivation_data;
    if (covers(size, offsetof(wallet_options, item_out), sizeof known.item_out))
        out.item_out = known.item_out;
    return true;
}

}  // namespace kuvo
