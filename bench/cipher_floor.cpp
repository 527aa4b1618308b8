// The cipher's floor for a save: libgcrypt's AES-256-CBC encryption of a
// given number of bytes in memory on one core, as one chained stream, the
// way a save must encrypt a wallet's body. A buffer of 16 MiB is encrypted
// over and over (larger than the caches, so memory is read and written as
// a save reads and writes its runs).
//   cipher_floor BYTES
#include <gcrypt.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fputs("usage: cipher_floor BYTES\n", stderr);
        return 2;
    }
    const unsigned long long total = std::strtoull(argv[1], nullptr, 10);
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    gcry_cipher_hd_t cipher;
    const unsigned char key[32] = {1}, iv[16] = {2};
    if (gcry_cipher_open(&cipher, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_CBC, 0) != 0 ||
        gcry_cipher_setkey(cipher, key, sizeof key) != 0 ||
        gcry_cipher_setiv(cipher, iv, sizeof iv) != 0)
        return 1;
    constexpr size_t kRun = size_t{16} << 20;
    std::vector<unsigned char> buffer(kRun, 0x5a);
    for (unsigned long long done = 0; done < total;) {
        size_t run = total - done < kRun ? static_cast<size_t>((total - done + 15) / 16 * 16)
                                         : kRun;
        if (gcry_cipher_encrypt(cipher, buffer.data(), run, nullptr, 0) != 0) return 1;
        done += run;
    }
    gcry_cipher_close(cipher);
    return buffer[0] == 0x42 ? 3 : 0;  // the result is used
}
