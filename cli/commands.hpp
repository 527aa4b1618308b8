// The commands' handlers, named in the command table, and how a command
// runs once its command line was found sound.
#pragma once

#include <kuvo/wallet.h>

#include "change_set.hpp"
#include "command_table.hpp"
#include "open_wallet.hpp"
#include "options.hpp"

// Runs `command`: for one that opens the wallet, asks for it (or takes it
// from the options), opens it, runs the handler and closes (saves) it.
// Returns the exit status.
int run_command(const CommandEntry &command, const Invocation &invocation);

// Opens the wallet as the options say, runs `handler` on it (in the
// invocation's `wallet`) and closes (saves) it; the exit status.
int with_open_wallet(const Invocation &invocation, Handler handler);

// The handlers (add_commands.cpp, get_commands.cpp, commands.cpp).
int add_command(const Invocation &);
int add_all_command(const Invocation &);
int get_command(const Invocation &);
int get_all_command(const Invocation &);
int delete_command(const Invocation &);
int list_command(const Invocation &);
int change_password_command(const Invocation &);
int check_command(const Invocation &);
int rename_command(const Invocation &);
int encrypt_command(const Invocation &);
int decrypt_command(const Invocation &);
int wallets_command(const Invocation &);
int help_command(const Invocation &);

// The preparations (see Preparation): the file of --add (not from standard
// input), the folder of --add-all, the new password of --change-password
// from a file or a descriptor other than the wallet password's.
int open_file_to_add(const Invocation &, CommandInput &);
int open_folder_to_add(const Invocation &, CommandInput &);
int read_given_new_password(const Invocation &, CommandInput &);

// Each returns 0, or 1 after printing a message. With `replace`, an entry
// of the same name is replaced by the new value (left alone when it holds
// the same bytes) instead of refused. `file` is open at `path` already
// (open_file_to_add).
int add_file(ChangeSet &changes, const char *path, bool replace, kuvo::FileDescriptor &file,
             const struct stat &info);
// `dir` is open at `folder` already (open_folder_to_add). With --recursive,
// the files of every folder below `folder` too, under their paths relative
// to it, and its folders and links as items; without, each such folder is
// named as skipped. With --mirror, whatever has no file behind it goes
// (mirror.hpp).
int add_folder(ChangeSet &changes, const char *folder, kuvo::Directory &dir,
               const Options &options);
// --get into a file: the entry is decrypted, checked and written at once,
// straight from the wallet file, which is never opened into memory.
int get_file(const WalletCredentials &wallet, const char *path, const Options &options);
// --stdin --add: the value is all of standard input, under the base name
// of `name`.
int add_standard_input(ChangeSet &changes, const char *name, bool replace);
// --stdout --get: the value, byte for byte, on standard output alone.
int write_to_standard_output(wallet_handle *handle, const char *name);
