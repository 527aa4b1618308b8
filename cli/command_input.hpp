// What a command needs before it can do its work, opened before the wallet
// is asked for, opened or created: a command that cannot have it creates
// and changes nothing, and nobody types a password for it.
#pragma once

#include <sys/stat.h>

#include <memory>

#include "password.hpp"
#include "posix_file.hpp"

struct CommandInput {
    // --add: the file, as it was when it was opened.
    kuvo::FileDescriptor file;
    struct stat file_info {};
    // --add-all: the folder.
    std::unique_ptr<kuvo::Directory> folder;
    // --change-password: the new password, when it comes from a file or a
    // descriptor of its own (read = true); wiped however the command ends.
    struct NewPassword : Password {
        bool read = false;
    } new_password;
};
