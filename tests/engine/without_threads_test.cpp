// Every thread the engine starts does work its caller can do itself: with
// no thread to be had (a process at its limit of threads), each operation
// that would start some (digest workers, the piece reader, Argon2's lanes,
// the shared flush of new files) still does all it does, on the caller's
// thread.
#include <gtest/gtest.h>
#include <kuvo/wallet.h>
#include <sys/syscall.h>

#include <string>
#include <thread>

#include "child_process.hpp"
#include "new_file_batch.hpp"
#include "system_call_refusal.h"
#include "temp_dir.hpp"
#include "threads.hpp"
#include "with_options.hpp"

namespace kuvo::test {
namespace {

constexpr char kPassword[] = "no threads";
constexpr size_t kLength = sizeof kPassword - 1;

// Bytes of several 1 MiB pieces, none alike.
std::string several_pieces() {
    std::string bytes(3 * (size_t{1} << 20) + 12345, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 12));
    return bytes;
}

int count_entries(const char *wallet) {
    int count = 0;
    auto visit = [](void *data, const void *, uint32_t, uint32_t) {
        ++*static_cast<int *>(data);
        return 0;
    };
    if (wallet_walk_entries_ex(kPassword, kLength, nullptr, nullptr, visit, &count,
                               With().path(wallet)) != WALLET_OK)
        return -1;
    return count;
}

void use_a_wallet(const TempDir &dir, const std::string &value) {
    const std::string wallet = dir / "w.kvw";
    const wallet_key_derivation lanes = {WALLET_KEY_DERIVATION_ARGON2ID, 1, 4 * 1024, 4};
    wallet_handle *handle = nullptr;
    ASSERT_EQ(
        WALLET_OK,
        wallet_open_ex(&handle, kPassword, kLength, nullptr, nullptr,
                       With().flags(WALLET_CREATE).key_derivation(&lanes).path(wallet.c_str())));
    ASSERT_EQ(WALLET_OK, wallet_add_entry(handle, "big", 4, value.data(),
                                          static_cast<uint32_t>(value.size())));
    ASSERT_EQ(WALLET_OK, wallet_add_entry(handle, "small", 6, "s", 1));
    ASSERT_EQ(WALLET_OK, wallet_close(&handle));
    ASSERT_EQ(WALLET_OK, wallet_open_ex(&handle, kPassword, kLength, nullptr, nullptr,
                                        With().path(wallet.c_str())));
    wallet_entry entry{};
    ASSERT_EQ(1, wallet_find_entry(handle, "big", 4, &entry));
    EXPECT_EQ(value, std::string(static_cast<const char *>(entry.value), entry.value_size));
    ASSERT_EQ(WALLET_OK, wallet_close(&handle));
    {
        FileDescriptor out = open_file(dir / "extracted", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int found = 0;
        ASSERT_EQ(WALLET_OK,
                  wallet_extract_entry_ex(kPassword, kLength, nullptr, nullptr, "big", 4, out.get(),
                                          &found, With().path(wallet.c_str())));
        EXPECT_EQ(1, found);
    }
    EXPECT_EQ(value, read_file(dir / "extracted"));
    EXPECT_EQ(2, count_entries(wallet.c_str()));
}

void use_a_file(const TempDir &dir, const std::string &value) {
    write_file(dir / "plain", value, 0600);
    ASSERT_EQ(WALLET_OK, wallet_encrypt_file_ex(kPassword, kLength, (dir / "plain").c_str(),
                                                (dir / "sealed").c_str(), nullptr));
    ASSERT_EQ(WALLET_OK, wallet_decrypt_file_ex(kPassword, kLength, (dir / "sealed").c_str(),
                                                (dir / "opened").c_str(), nullptr));
    EXPECT_EQ(value, read_file(dir / "opened"));
}

void publish_new_files(const TempDir &dir) {
    int published = 0;
    {
        NewFileBatch batch(NewFileBatch::Flush::kShared);
        for (const char *name : {"a", "b", "c"}) {
            std::unique_ptr<NewFile> file = batch.create(dir / name, 0600);
            ASSERT_NE(nullptr, file);
            ASSERT_TRUE(write_full(file->get(), name, 1));
            batch.add(std::move(file), [&published](bool done) { published += done ? 1 : 0; });
        }
    }
    EXPECT_EQ(3, published);
    EXPECT_EQ("b", read_file(dir / "b"));
}

TEST(WithoutThreads, EveryOperationStillDoesItsWork) {
    const std::string value = several_pieces();
    EXPECT_EQ(0, run_in_child([&] {
                  // pthread_create asks for clone3 (older C libraries for clone).
                  if (refuse_system_call(SYS_clone3) != 0 || refuse_system_call(SYS_clone) != 0)
                      return 100;
                  std::thread none;
                  if (start_thread(none, [] {})) {
                      none.join();
                      return 101;  // threads were to be had after all: nothing is tested
                  }
                  TempDir dir;
                  use_a_wallet(dir, value);
                  use_a_file(dir, value);
                  publish_new_files(dir);
                  return ::testing::Test::HasFailure() ? 1 : 0;
              }));
}

}  // namespace
}  // namespace kuvo::test
