// The open-wallet record. Everything it holds cleans up after itself: the
// records are wiped with their region, the key with its bytes, the file
// closed with its descriptor.
#pragma once

#include <kuvo/wallet.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "crypto.hpp"
#include "entry_region.hpp"
#include "key_index.hpp"
#include "new_wallet.hpp"
#include "posix_file.hpp"
#include "progress.hpp"
#include "secure_memory.hpp"
#include "tree_attributes.hpp"

struct wallet_handle {
    // The wallet file as it was named when opened; a save replaces it.
    std::string path;
    kuvo::WipedBytes<kuvo::kKeySize> key;
    unsigned char salt[kuvo::kSaltSize] = {};
    // How the key came from the password; a save writes it as it is.
    kuvo::KeyDerivation derivation;
    kuvo::EntryRegion entries;
    // Follows every change of the entries; lookups build it when it pays,
    // hence mutable (one handle is used by one thread at a time).
    mutable kuvo::KeyIndex index;
    uint64_t data_size = 0;
    uint64_t entry_count = 0;
    // What the wallet keeps of a folder tree; saved after the records.
    kuvo::TreeAttributes attributes;
    bool modified = false;
    // Opened with WALLET_CREATE: no file exists yet. The first save makes
    // its folders and creates the file, never over one that appeared
    // meanwhile.
    std::optional<kuvo::NewWallet> unpublished;
    // The wallet file as it was read, held open so that its inode cannot be
    // reused: a save goes ahead only while the name still leads to it.
    kuvo::FileDescriptor file;
    struct stat opened_as {};
    // Told when a save has waited long for another writer of the file.
    kuvo::FileLock::WaitNotice wait_notice;
    // Told how far a save, or an entry read from a descriptor, has come.
    kuvo::ProgressTarget progress;
};
