#include "command_table.hpp"

#include <climits>
#include <string_view>

#include "commands.hpp"
#include "safe_name.hpp"

namespace {

// A descriptor number: decimal digits only, within an int.
bool parse_descriptor(const char *text, int &descriptor) {
    // Without this test an empty word would skip the loop and pass as descriptor 0, which is
    // standard input.
    if (*text == '\0') return false;
    long long value = 0;
    for (const char *c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return false;
        value = value * 10 + (*c - '0');
        // Tested after every digit, so the value is at most INT_MAX before the next multiplication
        // and cannot overflow a long long, however long the text is. "2147483647" passes;
        // "2147483648" reaches 214748364 * 10 + 8 and is refused.
        if (value > INT_MAX) return false;
    }
    // Written only on success: refused text leaves the caller's descriptor as it was.
    descriptor = static_cast<int>(value);
    return true;
}

// A password from "--password-file FILE" or "--password-fd N" (and their
// "--new-" twins for the new password): the family of the option's name
// words the message when both are given.
std::string set_source(const OptionEntry &given, PasswordSource &source, const char *value) {
    const std::string name = given.name;
    const std::string option = name.substr(0, name.rfind('-') + 1);  // "--new-password-"
    const bool is_new = given.source == &Options::new_password;
    if (source.kind != PasswordSource::kTerminal)
        return option + "file and " + option + "fd both give the " + (is_new ? "new " : "") +
               "password";
    source.kind = given.kind;
    if (given.kind == PasswordSource::kFile) {
        source.path = value;
        return "";
    }
    if (!parse_descriptor(value, source.descriptor))
        return option + "fd takes a descriptor number, not \"" + safe_name(value) + "\"";
    return "";
}

const char kBothNameTheWallet[] = "--wallet and --wallet-file both name the wallet";

std::string set_wallet(Options &o, const char *value) {
    if (!o.wallet_file.empty()) return kBothNameTheWallet;
    o.has_wallet_name = true;
    o.wallet_name = value;
    return "";
}
std::string set_wallet_file(Options &o, const char *value) {
    if (o.has_wallet_name) return kBothNameTheWallet;
    if (*value == '\0') return "--wallet-file takes a path, not \"\"";
    o.wallet_file = value;
    return "";
}
std::string set_key_derivation(Options &o, const char *value) {
    const std::string_view v = value;
    if (v == "argon2id") {
        o.key_derivation = Options::KeyDerivation::kArgon2id;
    } else if (v == "pbkdf2") {
        o.key_derivation = Options::KeyDerivation::kPbkdf2;
    } else {
        return std::string("--key-derivation takes argon2id or pbkdf2, not \"") + safe_name(value) +
               "\"";
    }
    return "";
}
// A mirror replaces what changed, as --replace does.
std::string set_mirror(Options &o, const char *) {
    o.mirror = true;
    o.replace = true;
    return "";
}

// To add an option: one line here (its value's placeholder, or none for a
// switch; whether every wallet command takes it; the help's words, at most
// 40 characters; where it is recorded: the field of Options a switch sets,
// the password source it names, or a setter above), its name in the
// `options` of the commands that take it (unless it is wallet-wide), and
// an entry in the manual's OPTIONS and the completion's lists
// (tests/cli/command_table_test.cpp holds all four to the table).
constexpr OptionEntry kOptions[] = {
    {.name = "--wallet",
     .value = "<wallet name>",
     .wallet_wide = true,
     .help = "To name the wallet instead of asking,add",
     .set = set_wallet},
    {.name = "--wallet-file",
     .value = "<path>",
     .wallet_wide = true,
     .help = "To use the wallet file at a path,add",
     .set = set_wallet_file},
    {.name = "--password-file",
     .value = "<file>",
     .wallet_wide = true,
     .help = "To read the password from a file,add",
     .source = &Options::password,
     .kind = PasswordSource::kFile},
    {.name = "--password-fd",
     .value = "<descriptor>",
     .wallet_wide = true,
     .help = "To read the password from descriptor,add",
     .source = &Options::password,
     .kind = PasswordSource::kDescriptor},
    {.name = "--create",
     .wallet_wide = true,
     .help = "To create a missing wallet,add",
     .flag = &Options::create},
    {.name = "--new-password-file",
     .value = "<file>",
     .help = "To read new password from a file,add",
     .source = &Options::new_password,
     .kind = PasswordSource::kFile},
    {.name = "--new-password-fd",
     .value = "<descriptor>",
     .help = "To read new password from descriptor,add",
     .source = &Options::new_password,
     .kind = PasswordSource::kDescriptor},
    {.name = "--replace",
     .help = "To replace entries of the same name,add",
     .flag = &Options::replace},
    {.name = "--stdout",
     .help = "To write the file to standard output,add",
     .flag = &Options::to_stdout},
    {.name = "--stdin",
     .help = "To add standard input as the file,add",
     .flag = &Options::from_stdin},
    {.name = "--null",
     .help = "To end each name with a NUL byte,add",
     .flag = &Options::null_separated},
    {.name = "--long", .help = "To show each file's size too,add", .flag = &Options::long_listing},
    {.name = "--trust-legacy",
     .wallet_wide = true,
     .help = "To open a file without a trailer,add",
     .flag = &Options::trust_legacy},
    {.name = "--key-derivation",
     .value = "<argon2id|pbkdf2>",
     .wallet_wide = true,
     .help = "To choose how a new key is made,add",
     .set = set_key_derivation},
    {.name = "--recursive",
     .help = "To keep the folders below too,add",
     .flag = &Options::recursive},
    {.name = "--mirror", .help = "To drop what is gone from it too,add", .set = set_mirror},
};

// To add a command: one entry here, its handler declared in commands.hpp,
// and an entry in the manual's COMMANDS and the completion's list of
// commands (and the kind of its arguments there, if any). `counted` words
// the argument count for the message of a wrong count: "--rename takes two
// names (1 given)".
constexpr CommandEntry kCommands[] = {
    {.name = "--add",
     .usage = "<path to file>",
     .arguments = 1,
     .counted = "one file",
     .paths = true,
     .options = {"--replace", "--stdin"},
     .wallet = WalletUse::kChanges,
     .handler = add_command,
     .prepare = open_file_to_add},
    {.name = "--delete",
     .usage = "<file name>",
     .arguments = 1,
     .counted = "one name",
     .wallet = WalletUse::kChanges,
     .handler = delete_command},
    {.name = "--get",
     .usage = "<file name>",
     .arguments = 1,
     .counted = "one name",
     .paths = true,
     .options = {"--stdout", "--replace"},
     .wallet = WalletUse::kOwn,
     .handler = get_command},
    {.name = "--add-all",
     .usage = "<folder path>",
     .arguments = 1,
     .counted = "one folder",
     .paths = true,
     .options = {"--replace", "--recursive", "--mirror"},
     .wallet = WalletUse::kChanges,
     .handler = add_all_command,
     .prepare = open_folder_to_add},
    {.name = "--list",
     .ignores_extra = true,
     .options = {"--null", "--long"},
     .wallet = WalletUse::kOwn,
     .handler = list_command},
    {.name = "--get-all",
     .ignores_extra = true,
     .options = {"--recursive", "--replace"},
     .wallet = WalletUse::kOwn,
     .handler = get_all_command},
    {.name = "--wallets",
     .ignores_extra = true,
     .options = {"--null"},
     .wallet = WalletUse::kNone,
     .handler = wallets_command},
    {.name = "--change-password",
     .ignores_extra = true,
     .options = {"--new-password-file", "--new-password-fd"},
     .wallet = WalletUse::kChanges,
     .help = "To change the password of a wallet,run",
     .handler = change_password_command,
     .prepare = read_given_new_password},
    {.name = "--check",
     .ignores_extra = true,
     .wallet = WalletUse::kOwn,
     .help = "To check that a wallet is whole,run",
     .handler = check_command},
    {.name = "--rename",
     .usage = "<file name> <new name>",
     .arguments = 2,
     .counted = "two names",
     .options = {"--replace"},
     .wallet = WalletUse::kChanges,
     .help = "To rename a file in the wallet,run",
     .handler = rename_command},
    // A file's own password: no wallet is named, created or re-keyed.
    {.name = "--encrypt",
     .usage = "<file> <new file>",
     .arguments = 2,
     .counted = "two files",
     .paths = true,
     .streams = true,
     .options = {"--password-file", "--password-fd", "--key-derivation"},
     .wallet = WalletUse::kNone,
     .help = "To encrypt a file on its own,run",
     .handler = encrypt_command},
    {.name = "--decrypt",
     .usage = "<file> <new file>",
     .arguments = 2,
     .counted = "two files",
     .paths = true,
     .streams = true,
     .options = {"--password-file", "--password-fd", "--trust-legacy"},
     .wallet = WalletUse::kNone,
     .help = "To decrypt such a file,run",
     .handler = decrypt_command},
    {.name = "--help",
     .wallet = WalletUse::kNone,
     .help = "To show this help,run",
     .handler = help_command},
    {.name = "-h", .alias_of = "--help", .wallet = WalletUse::kNone, .handler = help_command},
    {.name = "-help", .alias_of = "--help", .wallet = WalletUse::kNone, .handler = help_command},
    {.name = "-v", .alias_of = "--help", .wallet = WalletUse::kNone, .handler = help_command},
    {.name = "--version",
     .alias_of = "--help",
     .wallet = WalletUse::kNone,
     .handler = help_command},
};

}  // namespace

// The span takes its length from the array, so a new row needs no count changed. The rows last as
// long as the program, which lets the parser keep pointers to them.
std::span<const OptionEntry> option_table() { return kOptions; }
// Other spellings such as "-h" are full rows with a handler of their own, so finding one by name
// is enough to run it.
std::span<const CommandEntry> command_table() { return kCommands; }

bool takes_option(const CommandEntry &command, const OptionEntry &option) {
    if (option.wallet_wide && command.wallet != WalletUse::kNone) return true;
    for (const char *own : command.options)
        if (own != nullptr && std::string_view(own) == option.name) return true;
    return false;
}

std::string record_option(const OptionEntry &option, Options &options, const char *value) {
    if (option.flag != nullptr) {
        options.*option.flag = true;
        return "";
    }
    if (option.source != nullptr) return set_source(option, options.*option.source, value);
    return option.set(options, value);
}
