#include "file_crypt_commands.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include <kuvo/wallet.h>

#include "console.hpp"
#include "new_password.hpp"
#include "open_wallet.hpp"
#include "memory_file.hpp"
#include "posix_file.hpp"
#include "password.hpp"
#include "progress.hpp"
#include "safe_name.hpp"

namespace {

// The password of a file to encrypt is a new one, held to the rules of new
// passwords; the password of a file to decrypt is taken as it was set.
int read_file_password(const Options &options, bool is_new, Password &out) {
    if (is_new && options.password.kind == PasswordSource::kTerminal)
        return ask_password_twice("enter file password: ", "re enter file password: ", out);
    LineEnd end = LineEnd::kNewline;
    if (take_password(options.password, "enter file password: ", out.text, &out.length, &end) != 0)
        return 1;
    return is_new ? check_new_password(out.text, out.length, end) : 0;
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
    say_about("failed to open file for reading", source,
              error != 0 ? std::strerror(error) : "not a regular file");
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
                say_about("failed to read file", source, reason_for(error));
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
                say_about("failed to write file", destination, reason_for(error));
            }
            return 1;
        default: say((failed + ": " + wallet_status_string(status)).c_str()); return 1;
    }
}

// "-" is standard input as a source and standard output as a destination;
// a file of that name is "./-".
bool is_stream(const char *path) { return std::strcmp(path, "-") == 0; }

// A file with no name in memory (it may be swapped out, as any memory may,
// but it is never a file on a disk), gone with its last descriptor.
kuvo::FileDescriptor memory_file() {
    return kuvo::FileDescriptor(::memfd_create("kuvo_wallet-cli", MFD_CLOEXEC));
}

// Standard input as a regular file the engine can read at its offsets:
// itself, read whole, when it is one; else all its bytes, held in memory.
// A container's header carries the plaintext's length ahead of the first
// block, so the whole plaintext must be in before anything is encrypted,
// and a plaintext piped in must not be left on a disk. False after saying
// why.
bool hold_standard_input(kuvo::FileDescriptor &held) {
    struct stat info;
    if (::fstat(STDIN_FILENO, &info) == 0 && S_ISREG(info.st_mode)) {
        held = kuvo::FileDescriptor(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0));
        if (held.valid()) return true;
    }
    uint64_t length = 0;
    held = kuvo::hold_in_memory(STDIN_FILENO, UINT64_MAX, length);
    if (!held.valid()) say_about("failed to read file", "standard input", reason_for(errno));
    return held.valid();
}

// Writes the whole file at `fd` to standard output, past stdio's buffer
// (which holds nothing), from a read-only mapping: no copy of a plaintext
// is left in a buffer of the program's. False (errno set) on a failure.
bool write_to_standard_output(int fd) {
    struct stat info;
    if (std::fflush(stdout) != 0 || ::fstat(fd, &info) != 0) return false;
    const auto size = static_cast<size_t>(info.st_size);
    if (size == 0) return true;
    void *mapped = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) return false;
    bool written = kuvo::write_full(STDOUT_FILENO, mapped, size);
    const int error = errno;
    ::munmap(mapped, size);
    errno = error;
    return written;
}

// How a destination is named in a message.
const char *shown_destination(const char *path) {
    return is_stream(path) ? "standard output" : path;
}

// The ends of a run where the source or the destination is "-": the
// engine then works between descriptors. A named destination is made here
// as the engine makes one (unnamed until it is whole, never replacing
// anything); standard output gets the result only once it is whole and,
// for a decryption, once the tag matched: nothing unchecked reaches a pipe.
class StreamEnds {
public:
    // False after saying why.
    bool open(const char *source, const char *destination) {
        if (is_stream(source)) {
            if (!hold_standard_input(source_)) return false;
        } else {
            struct stat info {};
            bool opened = false;
            source_ = kuvo::open_regular_file(AT_FDCWD, source, info, opened);
            if (!source_.valid()) return source_is_readable(source);  // says why
        }
        const bool made = is_stream(destination) ? (held_ = memory_file()).valid()
                                                 : named_.create(destination, 0600);
        if (!made)
            say_about("failed to write file", shown_destination(destination), reason_for(errno));
        return made;
    }
    int source() const { return source_.get(); }
    int destination() const { return held_.valid() ? held_.get() : named_.get(); }
    // Once the engine succeeded: the destination named, or written to
    // standard output. 0, or 1 after saying why.
    int finish(const char *destination) {
        if (held_.valid() ? write_to_standard_output(held_.get()) : named_.publish()) return 0;
        if (errno == EEXIST) {
            say_path_occupied(destination);
        } else {
            say_about("failed to write file", shown_destination(destination), reason_for(errno));
        }
        return 1;
    }

private:
    kuvo::FileDescriptor source_;
    kuvo::FileDescriptor held_;  // for standard output, until it is whole
    kuvo::NewFile named_;
};

// An encrypted file is no text: like other tools, it is not written onto
// a terminal, where it would be garbage and could drive the terminal.
bool destination_is_usable(const char *destination, bool is_new) {
    if (!is_stream(destination)) return destination_is_free(destination);
    if (is_new && ::isatty(STDOUT_FILENO)) {
        say("refusing to write an encrypted file to a terminal (redirect standard output)");
        return false;
    }
    return true;
}

// What the engine is asked to do: by the paths, or, given the ends,
// between their descriptors.
using FileRun = std::function<int(const char *password, size_t length, ProgressLine *progress,
                                  const StreamEnds *ends)>;

// The checks and the password every run takes, then the engine's run.
int run_file_command(const char *source, const char *destination, const Options &options,
                     bool is_new, const char *verb, const FileRun &run) {
    if ((!is_stream(source) && !source_is_readable(source)) ||
        !destination_is_usable(destination, is_new))
        return 1;
    Password password;
    if (read_file_password(options, is_new, password) != 0) return 1;
    if (is_new && check_derivation_of_new_password(password.length, options) != 0) return 1;
    const bool streams = is_stream(source) || is_stream(destination);
    StreamEnds ends;
    if (streams && !ends.open(source, destination)) return 1;
    ProgressLine progress(std::string(verb) + "ing " +
                              (is_stream(source) ? "standard input" : safe_name(source)),
                          ProgressLine::Unit::kBytes);
    // Where the file system makes no unnamed files the engine writes a
    // named destination under a hidden name first; a terminating signal
    // removes it (see signal_cleanup.hpp), so no plaintext is left behind.
    errno = 0;
    int status = run(password.text, password.size(), &progress, streams ? &ends : nullptr);
    const int error = errno;
    if (status != WALLET_OK)
        return report(status, error, verb, source, shown_destination(destination));
    return streams ? ends.finish(destination) : 0;
}

}  // namespace

int encrypt_file_command(const char *source, const char *destination, const Options &options) {
    return run_file_command(
        source, destination, options, true, "encrypt",
        [&](const char *password, size_t length, ProgressLine *progress, const StreamEnds *ends) {
            wallet_options encryption = WALLET_OPTIONS_INIT;
            encryption.key_derivation = chosen_key_derivation(options);
            encryption.progress = ProgressLine::told;
            encryption.progress_data = progress;
            encryption.derivation_progress = show_derivation;
            return ends != nullptr
                       ? wallet_encrypt_descriptor_ex(password, length, ends->source(),
                                                      ends->destination(), &encryption)
                       : wallet_encrypt_file_ex(password, length, source, destination, &encryption);
        });
}

int decrypt_file_command(const char *source, const char *destination, const Options &options) {
    return run_file_command(
        source, destination, options, false, "decrypt",
        [&](const char *password, size_t length, ProgressLine *progress, const StreamEnds *ends) {
            return read_trusting_as_told(options, "file", [&](unsigned flags) {
                wallet_options decryption = WALLET_OPTIONS_INIT;
                decryption.flags = flags;
                decryption.progress = ProgressLine::told;
                decryption.progress_data = progress;
                decryption.derivation_progress = show_derivation;
                errno = 0;
                return ends != nullptr
                           ? wallet_decrypt_descriptor_ex(password, length, ends->source(),
                                                          ends->destination(), &decryption)
                           : wallet_decrypt_file_ex(password, length, source, destination,
                                                    &decryption);
            });
        });
}
