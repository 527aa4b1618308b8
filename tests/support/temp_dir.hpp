// Small filesystem helpers for tests.
#pragma once

#include <string>
#include <vector>

namespace kuvo::test {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes away.
class TempDir {
public:
    TempDir();
    // The same under `parent` (another file system, say).
    explicit TempDir(const std::string &parent);
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    ~TempDir();
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &contents, unsigned mode = 0644);
bool file_exists(const std::string &path);  // lstat: a dangling link counts
unsigned file_mode(const std::string &path);
void remove_tree(const std::string &path);

// Runs a shell command; returns its standard output. Fails the current test
// when the command exits nonzero unless `allow_failure`.
std::string run_shell(const std::string &command, bool allow_failure = false);

std::string to_hex(const std::string &bytes);
std::string from_hex(const std::string &hex);

}  // namespace kuvo::test
