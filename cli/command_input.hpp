// What a command needs before it can do its work, opened before the wallet
// is asked for, opened or created: a command that cannot have it creates
// and changes nothing, and nobody types a password for it.
#pragma once

#include <sys/stat.h>

#include <memory>

#include "console.hpp"
#include "posix_file.hpp"
#include "wipe.hpp"

struct CommandInput {
    // --add: the file, as it was when it was opened.
    kuvo::FileDescriptor file;
    struct stat file_info {};
    // --add-all: the folder.
    std::unique_ptr<kuvo::Directory> folder;
    // --change-password: the new password, when it comes from a file or a
    // descriptor of its own (read = true); wiped however the command ends.
    struct NewPassword {
        bool read = false;
        char text[kLineBufferSize] = {};
        int length = 0;
        NewPassword() = default;
        NewPassword(const NewPassword &) = delete;
        NewPassword &operator=(const NewPassword &) = delete;
        ~NewPassword() { kuvo::wipe(text, sizeof text); }
    } new_password;
};
