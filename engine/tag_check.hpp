// What a reader of a wallet file that is not opened into memory checks
// before it hands anything on: the tag over every byte, and that the file
// did not change while it was read.
#pragma once

#include "opened_source.hpp"
#include "progress.hpp"
#include "status.hpp"

namespace kuvo {

// Hashes every byte the tag covers and compares the tag: WALLET_OK,
// WALLET_DECRYPT_FAILED for a mismatch, WALLET_FILE_OPEN_FAILED (errno
// set) for a read that failed. `progress` hears of the bytes as they are
// read (WALLET_CANCELLED when it asks to stop).
Status check_tag(OpenedSource &source, ProgressTeller &progress);

// Whether the file is still as it was opened (see tag_check.cpp).
bool unchanged_since_opened(const OpenedSource &source);

}  // namespace kuvo
