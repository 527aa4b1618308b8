#include "rename_entry.hpp"

#include <cstdint>
#include <cstring>
#include <string>

#include "console.hpp"
#include "entry_key.hpp"
#include "posix_file.hpp"
#include "safe_name.hpp"

namespace {

struct Name {
    const char *text;
    uint32_t size;  // with its terminating NUL, as keys are stored
};

Name name_of(const char *text) { return {text, static_cast<uint32_t>(std::strlen(text) + 1)}; }

}  // namespace

int rename_entry(ChangeSet &changes, const char *old_name, const char *new_name, bool replace) {
    const Name to = name_of(new_name);
    // A plain name, or a path a tree retrieval may recreate: nothing the
    // program would refuse to extract.
    if (!kuvo::is_plain_name(to.text, to.size - 1) && !wallet_is_path_key(to.text, to.size)) {
        print_quoted("name \"%s\" is not a plain file name\n", new_name);
        return 1;
    }
    // The engine finds OLD as key_for would (WALLET_BASE_NAME_FALLBACK)
    // and, with --replace, takes every entry of NEW away first (a wallet
    // from another writer may hold a key twice).
    const Name from = name_of(old_name);
    const unsigned flags = WALLET_BASE_NAME_FALLBACK | (replace ? WALLET_REPLACE : 0);
    if (wallet_batch_rename(changes.batch(), from.text, from.size, to.text, to.size, flags) !=
        WALLET_OK) {
        say("failed to rename the entry");
        return 1;
    }
    changes.report_last(
        [old_shown = std::string(old_name), new_shown = std::string(new_name)](int outcome, int) {
            if (outcome == WALLET_CHANGE_MISSING) {
                say(("file not found in the wallet: " + safe_name(old_shown.c_str())).c_str());
                return Result::kFailed;
            }
            if (outcome == WALLET_CHANGE_HELD) {
                print_quoted("wallet already has \"%s\" entry\n", new_shown.c_str());
                return Result::kFailed;
            }
            return Result::kDone;
        });
    return 0;
}
