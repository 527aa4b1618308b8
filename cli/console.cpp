#include "console.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "posix_file.hpp"
#include "progress.hpp"
#include "safe_name.hpp"
#include "signal_cleanup.hpp"
#include "wipe.hpp"

namespace {

constexpr size_t kMaxLine = kLineBufferSize - 1;

// Reads a line as read_line does, noting how it ended in *end_out when it
// is given; false if end of input came before any character, so that
// nothing was typed at all.
// Whether a line of which kMaxLine characters were taken goes on: what its
// next character (read, and so taken) says of its end.
template <class NextCharacter>
LineEnd end_past_full_line(NextCharacter next) {
    int c = next();
    if (c == EOF) return LineEnd::kEndOfInput;
    if (c == '\n' || c == '\r') return LineEnd::kNewline;
    if ((c & 0xFF) == 0xFF) return LineEnd::kByteFF;
    return LineEnd::kFull;
}

bool read_some_line(char *buffer, int *length_out, LineEnd *end_out = nullptr) {
    std::fflush(console().output);  // the prompt must be on the screen before we wait
    size_t stored = 0;
    LineEnd end = LineEnd::kFull;
    while (stored < kMaxLine) {
        int c = std::getc(console().input);
        // End of input (EOF) and a 0xFF byte both end the line.
        if (c == EOF) end = LineEnd::kEndOfInput;
        else if (c == '\n') end = LineEnd::kNewline;
        else if ((c & 0xFF) == 0xFF) end = LineEnd::kByteFF;
        if (end != LineEnd::kFull) break;
        buffer[stored++] = static_cast<char>(c);
    }
    buffer[stored] = '\0';
    if (length_out != nullptr) *length_out = static_cast<int>(stored);
    if (end_out != nullptr && end == LineEnd::kFull)
        end = end_past_full_line([] { return std::getc(console().input); });
    if (end_out != nullptr) *end_out = end;
    return !(end == LineEnd::kEndOfInput && stored == 0);
}

// The first line of a descriptor, under read_line's rules, read a byte at a
// time so that nothing after the line is taken from a shared pipe. A line
// from a file or another program may end in CR LF (written on another
// system): the CR ends it too. False if the descriptor cannot be read, ends
// before any character, or the line holds a NUL byte (no password does).
// How the line ended goes to *end_out when it is given.
bool read_descriptor_line(int fd, char *buffer, int *length_out, LineEnd *end_out) {
    size_t stored = 0;
    LineEnd end = LineEnd::kFull;
    while (stored < kMaxLine) {
        unsigned char c;
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            kuvo::wipe(buffer, stored);
            buffer[0] = '\0';
            errno = error;
            return false;
        }
        if (n == 0) end = LineEnd::kEndOfInput;
        else if (c == '\n') end = LineEnd::kNewline;
        else if (c == 0xFF) end = LineEnd::kByteFF;
        if (end != LineEnd::kFull) break;
        buffer[stored++] = static_cast<char>(c);
    }
    if (end == LineEnd::kNewline && stored > 0 && buffer[stored - 1] == '\r')
        buffer[--stored] = '\0';
    buffer[stored] = '\0';
    if (length_out != nullptr) *length_out = static_cast<int>(stored);
    if (end_out != nullptr && end == LineEnd::kFull) {
        end = end_past_full_line([fd] {
            unsigned char c;
            ssize_t n;
            do n = ::read(fd, &c, 1);
            while (n < 0 && errno == EINTR);
            return n == 1 ? static_cast<int>(c) : EOF;
        });
    }
    if (end_out != nullptr) *end_out = end;
    errno = 0;  // read, but no password
    if (std::memchr(buffer, '\0', stored) != nullptr) return false;
    return !(end == LineEnd::kEndOfInput && stored == 0);
}

// The terminal whose echo hides the password: the one it is typed on, or,
// where answers come from a pipe, the one the prompts are shown on.
int terminal_of_dialogue() {
    int typed_on = ::fileno(console().input);
    return ::isatty(typed_on) ? typed_on : ::fileno(console().output);
}

// Runs `read` with echo off on `terminal`, giving the echo back however it
// ends (a terminating signal included). Returns 0, or 1 after saying
// "failed to read password" (no terminal, or nothing typed at all: Ctrl-D
// must not create or open a wallet with the empty password).
int read_without_echo(int terminal, const std::function<bool()> &read) {
    termios original;
    if (tcgetattr(terminal, &original) != 0) {
        say("failed to read password");
        return 1;
    }
    termios silent = original;
    silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    bool typed;
    {
        EchoRestoredOnSignal guard(terminal, original);
        if (tcsetattr(terminal, TCSAFLUSH, &silent) != 0) {
            say("failed to read password");
            return 1;
        }
        // The prompt is flushed only now, with echo already off: whoever
        // answers it can never have the password shown or flushed away.
        typed = read();
        tcsetattr(terminal, TCSAFLUSH, &original);
    }
    if (!typed) {
        say("failed to read password");
        return 1;
    }
    return 0;
}

// A password file or descriptor that is a terminal is typed on: the prompt
// goes there and echo is off while it is read.
int read_typed_source(int fd, const char *prompt, char *buffer, int *length_out, LineEnd *end_out) {
    // A terminal opened for reading only is opened again to show the prompt.
    kuvo::FileDescriptor reopened;
    int shown_on = fd;
    if ((::fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY) {
        reopened = kuvo::open_file("/proc/self/fd/" + std::to_string(fd), O_WRONLY | O_NOCTTY);
        shown_on = reopened.get();
    }
    // The prompt appears only once echo is off, as at the dialogue's own
    // password prompt: an answer typed at once is never shown nor flushed.
    int status = read_without_echo(fd, [&] {
        if (shown_on >= 0) kuvo::write_full(shown_on, prompt, std::strlen(prompt));
        return read_descriptor_line(fd, buffer, length_out, end_out);
    });
    if (shown_on >= 0) kuvo::write_full(shown_on, "\n", 1);
    return status;
}

}  // namespace

void read_line(char *buffer, int *length_out) { read_some_line(buffer, length_out); }

int read_password(char *buffer, int *length_out, LineEnd *end_out) {
    return read_without_echo(terminal_of_dialogue(),
                             [&] { return read_some_line(buffer, length_out, end_out); });
}

namespace {

// A password file that others may read holds a password that is not the
// user's alone: said once, and the command goes on.
void warn_if_others_may_read(int fd, const std::string &path) {
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        (info.st_mode & (S_IRGRP | S_IROTH)) == 0)
        return;
    std::string message = "warning: other users may read the password file " +
                          safe_name(path.c_str());
    say(message.c_str());
}

}  // namespace

int read_password_from(const PasswordSource &source, const char *prompt, char *buffer,
                       int *length_out, LineEnd *end_out) {
    if (source.kind == PasswordSource::kTerminal) return read_password(buffer, length_out, end_out);
    kuvo::FileDescriptor opened;
    int fd = source.descriptor;
    if (source.kind == PasswordSource::kFile) {
        opened = kuvo::open_file(source.path, O_RDONLY | O_NOCTTY);
        fd = opened.get();
        if (fd >= 0) warn_if_others_may_read(fd, source.path);
    }
    if (fd >= 0 && ::isatty(fd)) return read_typed_source(fd, prompt, buffer, length_out, end_out);
    // Standard input is unbuffered (see main): reading it here takes no
    // answer away from the dialogue, and no copy of the password stays.
    if (fd >= 0 && read_descriptor_line(fd, buffer, length_out, end_out)) return 0;
    // A file or descriptor that cannot be read is named, with the reason
    // (a descriptor left closed: "Bad file descriptor"); one that holds no
    // password (empty, a NUL byte) is not unreadable.
    if (errno != 0) {
        say_about("failed to read password",
                  source.kind == PasswordSource::kFile ? source.path
                                                       : "descriptor " + std::to_string(fd),
                  std::strerror(errno));
    } else {
        say("failed to read password");
    }
    return 1;
}

namespace {

// A message goes out whole in one write (standard error is unbuffered, and
// a buffered stream is flushed at once), so that the lines of two programs
// sharing one standard error never interleave within a line.
void emit(FILE *to, const std::string &text) {
    std::fwrite(text.data(), 1, text.size(), to);
    std::fflush(to);
}

void write_quoted(FILE *to, const char *template_text, const char *name) {
    const char *quote = strchr(template_text, '"');
    if (quote == nullptr || strncmp(quote, "\"%s\"", 4) != 0) {
        emit(to, template_text);
        return;
    }
    std::string text(template_text, static_cast<size_t>(quote - template_text));
    text += '"' + safe_name(name) + '"';
    text += quote + 4;  // past the placeholder "%s"
    emit(to, text);
}

}  // namespace

Console &console() {
    static Console the_console;
    return the_console;
}

// A message comes after everything printed before it, wherever that went.
void flush_before_message() {
    erase_progress_line();
    std::fflush(stdout);
    std::fflush(console().output);
}

void say(const char *message) { say_to(console().messages, message); }

void say_to(FILE *to, const char *message) {
    flush_before_message();
    emit(to, std::string(message) + '\n');
}

std::string message_about(const char *words, std::string_view path, const char *reason) {
    std::string message = std::string(words) + ": " + safe_name(path.data(), path.size());
    if (reason != nullptr) message += std::string(": ") + reason;
    return message;
}

void say_about(const char *words, std::string_view path, const char *reason) {
    say(message_about(words, path, reason).c_str());
}

const char *reason_for(int error) { return error != 0 ? std::strerror(error) : nullptr; }

void print_quoted(const char *template_text, const char *name) {
    flush_before_message();
    write_quoted(console().messages, template_text, name);
}

void say_path_occupied(const char *path) {
    print_quoted(path[0] == '/' ? "path \"%s\" already occupied\n"
                                : "path ./\"%s\" already occupied\n",
                 path);
}

void ask_quoted(const char *template_text, const char *name) {
    erase_progress_line();
    write_quoted(console().output, template_text, name);
}

void print_name(const char *name, size_t size, bool null_separated) {
    if (null_separated) {
        std::fwrite(name, 1, size, stdout);
        std::fputc('\0', stdout);
        return;
    }
    std::string shown = safe_name(name, size);
    std::fwrite(shown.data(), 1, shown.size(), stdout);
    std::fputc('\n', stdout);
}
