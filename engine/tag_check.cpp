#include "tag_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "piece_digests.hpp"
#include "trailer.hpp"

namespace kuvo {

// Hashes every byte the tag covers, nothing else done with the pieces:
// the workers read them side by side, each into a buffer of its own, which
// on a file in the cache is twice as fast as one thread reading for them
// (the checked reader, whose pieces go on to work that needs them in order).
// The progress hears of each piece once it is hashed, in order.
Status check_tag(OpenedSource &source, ProgressTeller &progress) {
    const uint64_t covered = source.covered();
    ::posix_fadvise(source.file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    PieceDigests digests(covered);
    for (size_t index = 0; index < digests.piece_count(); ++index) {
        uint64_t begin = uint64_t{index} * kPieceSize;
        digests.add_from_file(index, source.file.get(), begin,
                              static_cast<size_t>(std::min<uint64_t>(kPieceSize, covered - begin)));
    }
    for (size_t index = 0; index < digests.piece_count(); ++index) {
        digests.wait_for(index);
        const uint64_t end = std::min<uint64_t>(uint64_t{index + 1} * kPieceSize, covered);
        if (!progress.tell(std::min(end - std::min(end, kPreambleSize), progress.total())))
            return Status::failed(WALLET_CANCELLED, 0);
    }
    if (trailer_matches(digests, source.key.data(), source.layout.trailer)) return Status();
    if (int error = digests.read_error(); error != 0)
        return Status::failed(WALLET_FILE_OPEN_FAILED, error);
    return Status::failed(WALLET_DECRYPT_FAILED, 0);
}

// The file is read twice, for its tag and then for its records: written
// over in place in between (a copy onto it; a save renames a new file into
// place and leaves this one alone), the records read would be ones the tag
// never vouched for, a mixture of two wallets.
bool unchanged_since_opened(const OpenedSource &source) {
    struct stat now;
    return ::fstat(source.file.get(), &now) == 0 && same_file_unchanged(source.info, now);
}

}  // namespace kuvo
