#include "tag_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "checked_reader.hpp"

namespace kuvo {

// Hashes every byte the tag covers, through a few buffers: the walks
// that check a file this way keep their memory small, whatever its size.
Status check_tag(OpenedSource &source, ProgressTeller &progress) {
    constexpr size_t kBuffers = 8;
    ::posix_fadvise(source.file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    CheckedReader reader(source, CheckedReader::Pieces::kAsStored, {}, kBuffers);
    reader.tell(progress);
    Status status = reader.read_rest();
    if (!status.ok()) return status;
    return reader.tag_matches() ? Status() : Status::failed(WALLET_DECRYPT_FAILED, 0);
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
