// The files of a folder read ahead of the wallet, on a few threads. Adding
// thousands of small files is almost all system calls (open, stat, read,
// close, one after another for each file); on threads of their own they run
// side by side on several processors while the wallet takes the files
// already read, in the folder's order.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

class FolderReader {
public:
    // Files up to this size are read ahead; larger ones are left to the
    // wallet, which reads them straight into its own memory.
    static constexpr size_t kLargestReadAhead = size_t{64} << 10;
    // How far the readers may run ahead of the wallet, in files: the bytes
    // waiting stay bounded (at most this many small files).
    static constexpr size_t kAhead = 1024;

    // One name of the folder and, if a reader got to it first, its bytes.
    struct File {
        std::string name;
        bool read = false;  // `bytes` holds the whole regular file
        std::vector<char> bytes;
        struct stat info {};  // the file's, when read
    };

    // Reads the regular files among `names` (relative to the open directory
    // `at`, below it: see open_file_below) on up to `threads` threads; with none, or where no thread can be
    // started, nothing is read ahead.
    FolderReader(int at, std::vector<std::string> names, unsigned threads);
    ~FolderReader();
    FolderReader(const FolderReader &) = delete;
    FolderReader &operator=(const FolderReader &) = delete;

    size_t size() const { return files_.size(); }
    // The next file in order (index 0, 1, ...), once its reader is done
    // with it; a file no reader has started yet is not read ahead at all.
    // The bytes of the file taken before are wiped and freed.
    File &take_next();

    // For the wallet, whose own open of a file ran out of descriptors:
    // stops reading ahead and waits until every reader has given its
    // descriptor back. True if any reader was still at work, so that
    // trying again may succeed.
    bool give_back_descriptors();

private:
    void read_files();
    void read_one(File &file);
    void stop_readers();

    int at_;
    std::vector<File> files_;
    // Whether each file's reader is done; a file belongs to whoever moved
    // next_to_read_ past it, a reader or take_next.
    std::vector<std::atomic<bool>> done_;
    std::atomic<size_t> next_to_read_{0};
    size_t next_to_take_ = 0;  // the wallet's own count
    // Files handed out by take_next, as the readers wait for it; raised
    // past every file when they are to stop.
    std::atomic<size_t> taken_{0};
    // Set when the readers are to stop, or one of them ran out of
    // descriptors: they give theirs back and leave the rest to the wallet,
    // whose own opens must not fail for descriptors held ahead of it.
    std::atomic<bool> stopping_{false};
    std::vector<std::thread> readers_;
};
