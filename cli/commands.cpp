// The commands that neither add nor get files (--list, --delete,
// --change-password, --wallets, the help), and how any command runs.
#include "commands.hpp"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "application.hpp"
#include "change_set.hpp"
#include "console.hpp"
#include "entry_key.hpp"
#include "file_crypt_commands.hpp"
#include "help.hpp"
#include "open_wallet.hpp"
#include "progress.hpp"
#include "rename_entry.hpp"

int with_open_wallet(const Invocation &invocation, Handler handler) {
    wallet_handle *handle = nullptr;
    bool unchecked = false, creating = false;
    if (open_wallet_interactively(&handle, invocation.options, &unchecked, &creating) != 0)
        return 1;
    Invocation on_wallet{invocation.options, invocation.arguments, handle, unchecked,
                         invocation.input};
    int status = handler(on_wallet);
    HandleProgress saving("saving wallet");
    // Only a wallet the command changed is written; if that fails, the
    // change is lost and the user must know. A save whose folder could not
    // be flushed is made, only not known to be on disk: that is what is said.
    // A wallet being created is made by this save, with the command's
    // changes, or not at all.
    errno = 0;
    int closed = wallet_close(&handle);
    if (creating && closed != WALLET_OK) {
        report_create_failure(closed, errno);
        status = 1;
    } else if (closed == WALLET_SAVED_UNFLUSHED) {
        say((std::string("wallet saved, but its folder could not be flushed: ") +
             std::strerror(errno))
                .c_str());
        status = 1;
    } else if (closed != WALLET_OK) {
        say("failed to save wallet");
        status = 1;
    }
    return status;
}

int run_command(const CommandEntry &command, const Invocation &invocation) {
    CommandInput input;
    Invocation prepared = invocation;
    prepared.input = &input;
    if (command.prepare != nullptr && command.prepare(prepared, input) != 0) return 1;
    if (command.wallet == WalletUse::kOpens) return with_open_wallet(prepared, command.handler);
    if (command.wallet == WalletUse::kChanges) return with_changes(prepared, command.handler);
    return command.handler(prepared);
}

// One name a line; with --long, each after its value's size in bytes and
// a tab.
int print_entry(void *options_data, const void *key, uint32_t key_size, uint32_t value_size) {
    const Options &options = *static_cast<const Options *>(options_data);
    // The names come once the wallet is read: a listing longer than
    // standard output's buffer is written while the reading's line is on
    // the screen, and must neither follow it nor lose a name to its erasing.
    erase_progress_line();
    std::string name = printable_key(static_cast<const char *>(key), key_size);
    if (options.long_listing) std::printf("%" PRIu32 "\t", value_size);
    print_name(name.data(), name.size(), options.null_separated);
    return 0;
}

// Reads the wallet straight from its file (wallet_walk_entries), handing
// each entry to `visit` once the whole wallet is known to be sound; the
// wallet is never opened into memory, so a wallet of any size takes a few
// MiB. The dialogue and the refusals are those of an opening. `unchecked`,
// if given, tells whether the wallet had no trailer and was read under
// --trust-legacy.
int walk_wallet(const Invocation &run, wallet_entry_visitor visit, bool *unchecked,
                MissingWallet missing) {
    WalletCredentials wallet;
    if (ask_for_wallet(wallet, run.options, missing) != 0) return 1;
    int status = read_trusting_as_told(run.options, "wallet", [&](unsigned flags) {
        if (unchecked != nullptr) *unchecked = flags != 0;
        errno = 0;
        ProgressLine reading("reading wallet", ProgressLine::Unit::kBytes);
        const wallet_options options = options_for(wallet, flags, ProgressLine::told, &reading);
        return wallet_walk_entries_ex(wallet.password.text, wallet.password.size(),
                                      wallet_name_of(wallet), APPLICATION_NAME, visit,
                                      const_cast<Options *>(&run.options), &options);
    });
    if (status != WALLET_OK) {
        report_open_failure(status, errno, wallet);
        return 1;
    }
    return 0;
}

int list_command(const Invocation &run) {
    return walk_wallet(run, print_entry, nullptr, MissingWallet::kCreate);
}

// The walk checks it all: the tag, the length, the records. Records that
// add up are not a whole wallet when no trailer vouches for the bytes: a
// script's `--check && echo whole` must not say so. A check changes
// nothing: a missing wallet is not created, whatever --create says.
int check_command(const Invocation &run) {
    bool unchecked = false;
    if (walk_wallet(run, nullptr, &unchecked, MissingWallet::kRefuse) != 0) return 1;
    if (!unchecked) return 0;
    say("wallet has no integrity trailer,cannot tell whether it is whole");
    return 1;
}

int rename_command(const Invocation &run) {
    return rename_entry(*run.changes, run.arguments[0], run.arguments[1], run.options.replace);
}

int encrypt_command(const Invocation &run) {
    return encrypt_file_command(run.arguments[0], run.arguments[1], run.options);
}

int decrypt_command(const Invocation &run) {
    return decrypt_file_command(run.arguments[0], run.arguments[1], run.options);
}

// A name that is not in the wallet is no error: nothing is printed (as
// designed), except for a path in a wallet of trees, which names exactly
// one entry.
int delete_command(const Invocation &run) {
    Key key;
    if (run.changes->key_named_by(run.arguments[0], key) != 0) return 1;
    wallet_batch_remove(run.changes->batch(), key.name, key.size, 0);
    return 0;
}

// A new password from a file, or from a descriptor that does not carry the
// wallet's password too (whose lines come in the order they are asked
// for), is read before the wallet is opened or created.
int read_given_new_password(const Invocation &run, CommandInput &input) {
    const PasswordSource &source = run.options.new_password;
    if (source.kind == PasswordSource::kTerminal ||
        (source.kind == PasswordSource::kDescriptor &&
         run.options.password.kind == PasswordSource::kDescriptor &&
         run.options.password.descriptor == source.descriptor))
        return 0;
    CommandInput::NewPassword &given = input.new_password;
    if (read_new_password(run.options, given) != 0 ||
        check_derivation_of_new_password(given.length, run.options) != 0)
        return 1;
    given.read = true;
    return 0;
}

// The new password takes effect with the save; the salt stays.
int change_password_command(const Invocation &run) {
    CommandInput::NewPassword &given = run.input->new_password;
    if (!given.read && (read_new_password(run.options, given) != 0 ||
                        check_derivation_of_new_password(given.length, run.options) != 0))
        return 1;
    wallet_options rekeying = WALLET_OPTIONS_INIT;
    rekeying.key_derivation = chosen_key_derivation(run.options);
    rekeying.derivation_progress = show_derivation;
    if (wallet_batch_change_password(run.changes->batch(), given.text, given.size(), &rekeying) !=
        WALLET_OK) {
        say("failed to change password");
        return 1;
    }
    return 0;
}

// In byte order, whatever order the directory holds them in, so that a
// listing is the same on every machine and under every locale.
int wallets_command(const Invocation &run) {
    int count = 0;
    char **names = wallet_list(APPLICATION_NAME, &count);
    if (names != nullptr) {
        std::sort(names, names + count,
                  [](const char *a, const char *b) { return std::strcmp(a, b) < 0; });
    }
    for (int i = 0; i < count; ++i) {
        print_name(names[i], std::strlen(names[i]), run.options.null_separated);
        std::free(names[i]);
    }
    std::free(names);
    return 0;
}

int help_command(const Invocation &) {
    print_help(stdout);
    return 0;
}
