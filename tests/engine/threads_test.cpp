// Separate handles in separate threads: eight threads, each with a wallet of
// its own, create, fill, save, reopen and check them at the same time, and
// encrypt and decrypt a file. Run under ThreadSanitizer by ./test --threads.
#include <gtest/gtest.h>
#include <kuvo/wallet.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.hpp"
#include "test_home.hpp"

namespace kuvo::test {
namespace {

// Starts the workers in one process and gives them the same home folder and application name, so
// they share the folder of wallets but no handle, wallet name or scratch file. A worker counts its
// own failures in a plain int and returns the sum, which reaches the atomic total in the test. The
// main thread reads that total and lists the wallets after joining the workers.
constexpr char kApp[] = "kuvo-threads";
constexpr int kThreads = 8, kEntries = 40;

static int quiet(int, void *) { return 0; }

// One thread's work; returns the number of checks that failed.
int work_on_own_wallet(int thread, const std::string &scratch) {
    const std::string name = std::string("t") + std::to_string(thread), password = "pw" + name;
    int failures = 0;
    auto check = [&](bool ok) { failures += ok ? 0 : 1; };
    check(wallet_create(password.data(), password.size(), name.c_str(), kApp) == WALLET_OK);
    for (int round = 0; round < 3; ++round) {
        wallet_handle *handle = nullptr;
        check(wallet_open(&handle, password.data(), password.size(), name.c_str(), kApp) ==
              WALLET_OK);
        // A failed open has already counted once, so this return counts it twice; the test needs
        // just a sum above zero.
        if (handle == nullptr) return failures + 1;
        for (int i = 0; i < kEntries; ++i) {
            std::string key = std::to_string(round) + "/" + std::to_string(i);
            // Sizes run from an empty value at i = 0 to 3,900 bytes at i = 39, and the letter is
            // the thread's own, from 'a' to 'h', so another thread's data would show.
            std::string value(100 * i, static_cast<char>('a' + thread));
            check(wallet_add_entry(handle, key.data(), key.size(), value.data(), value.size()) ==
                  WALLET_OK);
        }
        check(wallet_close(&handle) == WALLET_OK);
    }
    wallet_handle *handle = nullptr;
    check(wallet_open(&handle, password.data(), password.size(), name.c_str(), kApp) == WALLET_OK);
    // The round is part of the key, so nothing is replaced: 3 * 40 = 120 entries.
    check(wallet_entry_count(handle) == 3 * kEntries);
    wallet_entry entry;
    check(wallet_find_entry(handle, "2/39", 4, &entry) == 1 && entry.value_size == 3900 &&
          entry.value[0] == 'a' + thread);
    check(wallet_close(&handle) == WALLET_OK);
    const std::string plain = scratch + "/" + name, sealed = plain + ".sealed";
    write_file(plain, std::string(5000 + thread, 'p'));
    check(encrypt_file(password.data(), password.size(), plain.c_str(), sealed.c_str(), quiet,
                       nullptr) == WALLET_OK);
    check(decrypt_file(password.data(), password.size(), sealed.c_str(),
                       (plain + ".opened").c_str(), quiet, nullptr) == WALLET_OK);
    check(read_file(plain + ".opened") == read_file(plain));
    return failures;
}

TEST(Threads, SeparateHandlesInSeparateThreads) {
    // Wallets left under this application name would raise the count that wallet_list gives below.
    remove_tree(test_home() + "/.config");
    TempDir scratch;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // t is captured by value because the loop goes on changing it while the thread runs.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] { failures += work_on_own_wallet(t, scratch.path()); });
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(0, failures.load());
    int count = 0;
    char **names = wallet_list(kApp, &count);
    EXPECT_EQ(kThreads, count);
    // The caller owns the names and the array, so both are freed.
    for (int i = 0; i < count; ++i) free(names[i]);
    free(names);
}

}  // namespace
}  // namespace kuvo::test
