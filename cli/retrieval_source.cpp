/*
 * Reads a wallet file in two passes: the first collects copies of its tree items, the second sends
 * entry values to descriptors an EntryOutput supplies. Small adapters turn the engine's C
 * callbacks into calls on these objects through the void pointer. read_items must run first, since
 * read_entries reuses the flags it settled on.
 */
#include "retrieval_source.hpp"

#include <cerrno>
#include <string_view>

#include "application.hpp"
#include "progress.hpp"

wallet_item RetrievalItems::file(const char *key, uint32_t key_size) const {
    // The view returned points into the map's copy, so it lasts only as long as that element.
    auto held = files.find(std::string_view(key, key_size));
    return held == files.end() ? wallet_item{} : held->second.view();
}

namespace {

int keep_item(void *data, const wallet_item *item) {
    RetrievalItems &items = *static_cast<RetrievalItems *>(data);
    if (item->kind == WALLET_ITEM_FILE) {
        // emplace leaves a held key alone: of two file items with one name, the first stays.
        items.files.emplace(std::string(item->name, item->name_size), HeldItem(*item));
    } else {
        (item->kind == WALLET_ITEM_FOLDER ? items.folders : items.links).emplace_back(*item);
    }
    return 0;
}

int begin_entry(void *output, const void *key, uint32_t key_size, uint32_t) {
    return static_cast<EntryOutput *>(output)->begin(static_cast<const char *>(key), key_size);
}

void end_entry(void *output, int, int written) {
    static_cast<EntryOutput *>(output)->end(written != 0);
}

}  // namespace

// The whole file is hashed before the first item comes: that is the wait
// the line shows.
bool RetrievalSource::read_items(RetrievalItems &out) {
    int status = read_trusting_as_told(options_, "wallet", [&](unsigned flags) {
        flags_ = flags;
        // Folders and links are appended, so a retry must start empty or it could hold them twice.
        out = RetrievalItems();
        // Cleared so that a failure setting no errno is not explained by a stale one.
        errno = 0;
        ProgressLine reading("reading wallet", ProgressLine::Unit::kBytes);
        const wallet_options options = options_for(wallet_, flags, ProgressLine::told, &reading);
        return wallet_walk_items_ex(wallet_.password.text, wallet_.password.size(),
                                    wallet_name_of(wallet_), APPLICATION_NAME, keep_item, &out,
                                    &options);
    });
    if (status == WALLET_OK) return true;
    report_open_failure(status, errno, wallet_);
    return false;
}

bool RetrievalSource::read_entries(EntryOutput &output) {
    errno = 0;
    // The kept flags go straight in, so no retry repeats the notice about unchecked bytes.
    const wallet_options options = options_for(wallet_, flags_, nullptr, nullptr);
    int status = wallet_extract_all(wallet_.password.text, wallet_.password.size(),
                                    wallet_name_of(wallet_), APPLICATION_NAME, begin_entry,
                                    end_entry, &output, &options);
    if (status == WALLET_OK) return true;
    report_open_failure(status, errno, wallet_);
    return false;
}
