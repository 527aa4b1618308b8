/*
 * Gives tests scratch directories, whole-file reads and writes, shell commands and hex conversion.
 * A TempDir makes its directory on construction and hands it to remove_tree on destruction. Errors
 * in reading or removing files are not reported, while a failed shell command marks the running
 * test as failed.
 */
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kuvo::test {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path().string()) {}

TempDir::TempDir(const std::string &parent) {
    std::string pattern = parent + "/kuvo-test-XXXXXX";
    // mkdtemp replaces the six X's in place, so the pattern holds the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() { remove_tree(path_); }

void remove_tree(const std::string &path) {
    std::error_code ignored;
    // Tests make directories read-only on purpose; give them back first.
    for (auto it = std::filesystem::recursive_directory_iterator(path, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored))
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path, ignored);
}

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::string &path, const std::string &contents, unsigned mode) {
    {
        // The inner scope closes the stream, which writes out its buffer, before chmod sets the
        // exact mode whatever the umask.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    }
    ::chmod(path.c_str(), mode);
}

bool file_exists(const std::string &path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

// Follows symbolic links, unlike file_exists, and gives 0 when there is nothing to stat.
unsigned file_mode(const std::string &path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

std::string run_shell(const std::string &command, bool allow_failure) {
    FILE *pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return {};
    }
    std::string output;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    int status = ::pclose(pipe);
    // Death by a signal counts as failure too; the output is returned either way.
    if (!allow_failure && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
        ADD_FAILURE() << "command failed: " << command;
    return output;
}

std::string to_hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    // The unsigned type keeps bytes from 0x80 up from becoming negative indexes: 0xe5 gives digits
    // 14 and 5, "e5".
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

// Takes digits in pairs and drops an odd last one: "abc" gives the single byte 0xab. A pair that
// does not start with a hex digit makes stoi throw.
std::string from_hex(const std::string &hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

}  // namespace kuvo::test
