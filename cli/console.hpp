// Talking to the user: lines and passwords from standard input, messages
// that quote a name on standard output.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include "options.hpp"

inline constexpr size_t kLineBufferSize = 513;  // 512 characters and a NUL

// Where the dialogue reads its answers and shows its prompts, and where
// messages go: standard input and output, as designed, unless a command's
// data flows through them (--stdout, --stdin); then the dialogue is held at
// the terminal and messages go to standard error.
struct Console {
    FILE *input = stdin;
    FILE *output = stdout;
    FILE *messages = stdout;
};
// The program's one console, set up once in main before any dialogue.
Console &console();

// How a line of the user's ended: at its newline, at the end of input, at a
// byte 0xFF (which ends a line as the end of input does: a password typed
// or stored with one is cut there), or at its 512th character with more to
// come. A reader asked for it looks one character past a line of 512 to
// tell the last two apart, and that character is then taken.
enum class LineEnd { kNewline, kEndOfInput, kByteFF, kFull };

// Prints a message line (a newline is added) where messages go.
void say(const char *message);
// The same on `to`, for a line that goes to one stream whatever the
// command does with the others (the waiting line, on standard error).
void say_to(FILE *to, const char *message);

// The one way a message names a file: the words, then the path as given
// (shown by the name rule) and the reason where there is one, each after
// ": " ("failed to write file: a.txt: No space left on device").
std::string message_about(const char *words, std::string_view path, const char *reason = nullptr);
// Says that message where messages go.
void say_about(const char *words, std::string_view path, const char *reason = nullptr);

// The system's reason for errno `error`, for say_about: none for 0.
const char *reason_for(int error);

// Reads one line (without its newline) into a 513-byte buffer; at most 512
// characters are taken, the rest of a longer line stays unread.
void read_line(char *buffer, int *length_out);

// As read_line, with echo switched off on the terminal of standard output.
// Returns 0, or 1 after printing "failed to read password" (also when end
// of input comes before any character: that is no password). How the line
// ended goes to *end_out when it is given.
int read_password(char *buffer, int *length_out, LineEnd *end_out = nullptr);

// Reads a password from its source: at the terminal as read_password
// does (the caller has printed the prompt), or the first line of a file or
// descriptor under the same rules (a CR before its newline ends it too),
// with no prompt and no terminal; a file or descriptor that is a terminal
// shows `prompt` and is read with echo off. Returns 0, or 1 after printing
// "failed to read password" (nothing readable, end of input before any
// character, or a NUL byte in the line). How the line ended goes to
// *end_out when it is given. A password file that other users may read
// gets a warning naming it; the reading goes on.
int read_password_from(const PasswordSource &source, const char *prompt, char *buffer,
                       int *length_out, LineEnd *end_out = nullptr);

// Prints template with its "\"%s\"" placeholder replaced by name in quotes
// where messages go; nothing in template or name is interpreted as a
// format, and the name is shown through safe_name.
void print_quoted(const char *template_text, const char *name);
// "path ./"NAME" already occupied" for a path that something already
// holds; an absolute path is named as given, without the "./".
void say_path_occupied(const char *path);
// The same as print_quoted for a question of the dialogue, where prompts go.
void ask_quoted(const char *template_text, const char *name);

// Prints a name as a command's output: shown safely (see safe_name) on a
// line of its own, or, for --null, raw as stored and ended by one NUL.
void print_name(const char *name, size_t size, bool null_separated);
