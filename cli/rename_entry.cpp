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

// The key OLD stands for, as key_for finds it.
Name held_key(const wallet_handle *handle, const char *argument) {
    Key key = key_for(handle, argument);
    return {key.name, key.size};
}

bool same(const Name &a, const Name &b) {
    return a.size == b.size && std::memcmp(a.text, b.text, a.size) == 0;
}

// Takes every entry of `name` away (a wallet from another writer may hold
// a key twice; none of them may stay behind the renamed one).
void remove_all(wallet_handle *handle, const Name &name) {
    while (wallet_has_entry(handle, name.text, name.size))
        wallet_remove_entry(handle, name.text, name.size);
}

}  // namespace

int rename_entry(wallet_handle *handle, const char *old_name, const char *new_name, bool replace) {
    const Name to = name_of(new_name);
    // A plain name, or a path a tree retrieval may recreate: nothing the
    // program would refuse to extract.
    if (!kuvo::is_plain_name(to.text, to.size - 1) && !wallet_is_path_key(to.text, to.size)) {
        print_quoted("name \"%s\" is not a plain file name\n", new_name);
        return 1;
    }
    const Name from = held_key(handle, old_name);
    if (!wallet_has_entry(handle, from.text, from.size)) {
        say((std::string("file not found in the wallet: ") + safe_name(old_name)).c_str());
        return 1;
    }
    if (same(from, to)) return 0;  // already so named: nothing to save
    if (wallet_has_entry(handle, to.text, to.size)) {
        if (!replace) {
            print_quoted("wallet already has \"%s\" entry\n", new_name);
            return 1;
        }
        remove_all(handle, to);
    }
    int renamed = 0;
    if (wallet_rename_entry(handle, from.text, from.size, to.text, to.size, &renamed) !=
            WALLET_OK ||
        renamed != 1) {
        say("failed to rename the entry");
        return 1;
    }
    return 0;
}
