// A batch of changes to a wallet file (adds, removals, renames, a new
// password, the items of a tree), gathered by the caller and applied in one streaming save.
#pragma once

#include <kuvo/wallet.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "key_derivation.hpp"
#include "new_wallet.hpp"
#include "opened_source.hpp"
#include "posix_file.hpp"
#include "progress.hpp"
#include "secure_memory.hpp"
#include "tree_attributes.hpp"
#include "value_spool.hpp"

namespace kuvo {

// Keys are plaintext too: wiped when they go.
using WipedString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// Where an added value comes from, and its size once the save knows it.
struct ValueSource {
    enum class Kind { kBytes, kFile, kStream, kOpener };
    Kind kind = Kind::kBytes;
    WipedVector bytes;
    int fd = -1;          // kFile and kStream: the caller's
    long long start = 0;  // kFile: the descriptor's offset when the save began
    wallet_value_opener opener = nullptr;
    void *opener_data = nullptr;
    size_t change = 0;  // kOpener: the change's index, for the opener
    uint64_t size = 0;
    std::unique_ptr<ValueSpool> spool;  // kStream, once read
};

struct Change {
    enum class Kind { kAdd, kRemove, kRename, kPassword, kSetItem, kRemoveItem };
    Kind kind = Kind::kAdd;
    unsigned flags = 0;
    WipedString key;
    WipedString new_key;                      // kRename
    ValueSource value;                        // kAdd
    WipedString password;                     // kPassword
    std::optional<KeyDerivation> derivation;  // kPassword: none keeps the wallet's
    TreeItem item;                            // kSetItem; kRemoveItem: its kind and name
    int outcome = WALLET_CHANGE_PENDING;
    int error = 0;  // the errno of a change that failed
};

}  // namespace kuvo

// A batch is opened on one wallet: the file found and checked as an
// opening checks it before a byte of its body is read, its key derived once;
// or, for a wallet made new, its name found free and its key derived.
struct wallet_batch {
    std::string path;            // the wallet file, from the root
    kuvo::WipedString password;  // to read a file that replaced this one meanwhile
    unsigned flags = 0;
    kuvo::ProgressTarget progress;
    std::unique_ptr<kuvo::OpenedSource> source;  // none for a wallet made new
    // Opened with WALLET_CREATE: the wallet to make (nothing is read), its
    // key derived and its salt drawn at the opening.
    struct Creation {
        kuvo::NewWallet wallet;
        kuvo::WipedBytes<kuvo::kKeySize> key;
        unsigned char salt[kuvo::kSaltSize] = {};
        kuvo::KeyDerivation derivation;
    };
    std::unique_ptr<Creation> creation;
    std::vector<kuvo::Change> changes;
    kuvo::FileLock::WaitNotice wait_notice;
    bool applied = false;
    bool began_writing = false;  // a failure from then on is the save's, not the reading's
};
