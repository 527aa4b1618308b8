#include "file_crypt_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <kuvo/wallet.h>

#include "console.hpp"
#include "new_password.hpp"
#include "open_wallet.hpp"
#include "posix_file.hpp"
#include "progress.hpp"
#include "safe_name.hpp"

namespace {

// The password of one file, wiped however the command ends.
struct FilePassword {
    char text[kLineBufferSize] = {};
    char confirmation[kLineBufferSize] = {};
    int length = 0;

    FilePassword() = default;
    FilePassword(const FilePassword &) = delete;
    FilePassword &operator=(const FilePassword &) = delete;
    ~FilePassword() {
        wipe_secret(text, sizeof text);
        wipe_secret(confirmation, sizeof confirmation);
    }
};

// The password of a file to encrypt is a new one, held to the rules of new
// passwords; the password of a file to decrypt is taken as it was set.
int read_file_password(const Options &options, bool is_new, FilePassword &out) {
    if (is_new && options.password.kind == PasswordSource::kTerminal)
        return ask_password_twice("enter file password: ", "re enter file password: ", out.text,
                                  &out.length, out.confirmation);
    LineEnd end = LineEnd::kNewline;
    if (take_password(options.password, "enter file password: ", out.text, &out.length, &end) != 0)
        return 1;
    return is_new ? check_new_password(out.text, out.length, end) : 0;
}

void say_with_reason(const char *words, const char *path, int error) {
    std::string message = std::string(words) + ": " + safe_name(path);
    if (error != 0) message += std::string(": ") + std::strerror(error);
    say(message.c_str());
}

// Why the source cannot be read, before any password is asked: the
// system's reason, or what the name is instead of a regular file. False
// after saying it.
bool source_is_readable(const char *source) {
    struct stat info {};
    bool opened = false;
    kuvo::FileDescriptor file = kuvo::open_regular_file(AT_FDCWD, source, info, opened);
    if (file.valid()) return true;
    const int error = opened ? (S_ISDIR(info.st_mode) ? EISDIR : 0) : errno;
    std::string message = std::string("failed to open file for reading: ") + safe_name(source) +
                          ": " + (error != 0 ? std::strerror(error) : "not a regular file");
    say(message.c_str());
    return false;
}

bool destination_is_free(const char *destination) {
    struct stat info;
    if (::lstat(destination, &info) != 0) return true;
    say_path_occupied(destination);
    return false;
}

// Says what became of a run of the engine; `verb` is "encrypt" or
// "decrypt".
int report(int status, int error, const char *verb, const char *source, const char *destination) {
    const std::string failed = std::string("failed to ") + verb + " file";
    switch (status) {
        case WALLET_OK: return 0;
        case WALLET_ENCRYPT_FAILED:
            // A read of the source that failed says why; the key's memory
            // that could not be had is memory.
            if (error == ENOMEM) {
                say("failed to allocate memory");
            } else if (error != 0) {
                say_with_reason("failed to read file", source, error);
            } else {
                say((failed + ": " + wallet_status_string(status)).c_str());
            }
            return 1;
        case WALLET_WRONG_PASSWORD:
        case WALLET_UNSUPPORTED_VERSION: say(("wrong password," + failed).c_str()); return 1;
        case WALLET_NO_TRAILER: report_no_trailer("file", failed.c_str()); return 1;
        case WALLET_DECRYPT_FAILED: say(("file is damaged," + failed).c_str()); return 1;
        case WALLET_OUT_OF_MEMORY: say("failed to allocate memory"); return 1;
        case WALLET_FILE_OPEN_FAILED:
            if (error == EEXIST) {
                say_path_occupied(destination);
            } else {
                say_with_reason("failed to write file", destination, error);
            }
            return 1;
        default: say((failed + ": " + wallet_status_string(status)).c_str()); return 1;
    }
}

// The checks and the password every run takes, then the engine's run.
template <class Run>
int run_file_command(const char *source, const char *destination, const Options &options,
                     bool is_new, const char *verb, Run run) {
    if (!source_is_readable(source) || !destination_is_free(destination)) return 1;
    FilePassword password;
    if (read_file_password(options, is_new, password) != 0) return 1;
    if (is_new && check_derivation_of_new_password(password.length, options) != 0) return 1;
    ProgressLine progress(std::string(verb) + "ing " + safe_name(source),
                          ProgressLine::Unit::kBytes);
    // Where the file system makes no unnamed files the engine writes the
    // destination under a hidden name first; a terminating signal removes
    // it (see signal_cleanup.hpp), so no plaintext is left behind.
    errno = 0;
    int status = run(password.text, static_cast<size_t>(password.length), &progress);
    const int error = errno;
    return report(status, error, verb, source, destination);
}

}  // namespace

int encrypt_file_command(const char *source, const char *destination, const Options &options) {
    return run_file_command(source, destination, options, true, "encrypt",
                            [&](const char *password, size_t length, ProgressLine *progress) {
                                wallet_options encryption = WALLET_OPTIONS_INIT;
                                encryption.key_derivation = chosen_key_derivation(options);
                                encryption.progress = ProgressLine::told;
                                encryption.progress_data = progress;
                                return wallet_encrypt_file_ex(password, length, source, destination,
                                                              &encryption);
                            });
}

int decrypt_file_command(const char *source, const char *destination, const Options &options) {
    return run_file_command(source, destination, options, false, "decrypt",
                            [&](const char *password, size_t length, ProgressLine *progress) {
                                return read_trusting_as_told(options, "file", [&](unsigned flags) {
                                    wallet_options decryption = WALLET_OPTIONS_INIT;
                                    decryption.flags = flags;
                                    decryption.progress = ProgressLine::told;
                                    decryption.progress_data = progress;
                                    errno = 0;
                                    return wallet_decrypt_file_ex(password, length, source,
                                                                  destination, &decryption);
                                });
                            });
}
