/*
 * Turns a password and salt into a file's key, and carries the parameters of that derivation
 * between the C interface, KeyDerivation and the 16-byte key block. Argon2id parameters are held
 * to acceptable() when they are read in and again just before they are used. derive_key picks the
 * path: PBKDF2 goes to the overload that takes no derivation, Argon2id to libgcrypt, with its
 * lanes on the calling thread or on a LaneThreads that lives for one computation.
 */
#include "key_derivation.hpp"

#include <gcrypt.h>
#include <sched.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

#include <kuvo/wallet.h>

#include "coding.hpp"
#include "crypto.hpp"

namespace kuvo {
namespace {

constexpr uint32_t kMaxPasses = 64, kMaxLanes = 16;
constexpr uint32_t kMaxMemoryKib = uint32_t{2} << 20;  // 2 GiB
constexpr uint32_t kMinMemoryKibPerLane = 8;           // Argon2's own floor

// libgcrypt's Argon2 hands each slice's lanes to dispatch() and then waits
// for them all: one thread per lane, joined before the next slice starts.
// A thread that cannot be started leaves its lane to the calling thread.
class LaneThreads {
public:
    LaneThreads() = default;
    LaneThreads(const LaneThreads &) = delete;
    LaneThreads &operator=(const LaneThreads &) = delete;
    // Destroying a std::thread that is still joinable ends the process, so leftovers are joined
    // here too.
    ~LaneThreads() { join(); }

    // The result points back at this object, which must therefore outlive the computation that
    // uses it.
    gcry_kdf_thread_ops_t operations() {
        return gcry_kdf_thread_ops_t{this, &LaneThreads::dispatch, &LaneThreads::wait_all};
    }

private:
    static int dispatch(void *context, gcry_kdf_job_fn_t job, void *job_data) {
        auto *self = static_cast<LaneThreads *>(context);
        try {
            // If this throws, no thread was started, so running the job in the handler runs it
            // exactly once. The exception must not travel on into libgcrypt's C frames.
            self->threads_.emplace_back(job, job_data);
        } catch (const std::exception &) {
            job(job_data);
        }
        return 0;
    }
    static int wait_all(void *context) {
        static_cast<LaneThreads *>(context)->join();
        return 0;
    }
    void join() {
        for (std::thread &thread : threads_) thread.join();
        // Joining a thread twice throws, so the next slice has to begin with an empty list.
        threads_.clear();
    }

    std::vector<std::thread> threads_;
};

// Counts the processors the calling thread may be scheduled on, not those installed: pinned to
// one, it gets false. A failed query also gives false, which keeps the lanes on the calling
// thread.
[[maybe_unused]] bool several_processors() {
    cpu_set_t allowed;
    return ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 1;
}

Status kdf_failure(gcry_error_t error) {
    int code = gcry_err_code(error);
    int system_error = code == GPG_ERR_ENOMEM ? ENOMEM : EINVAL;
    return Status::failed(WALLET_KEY_DERIVATION_FAILED, system_error);
}

}  // namespace

bool KeyDerivation::acceptable() const {
    if (algorithm == kPbkdf2) return true;
    // lanes is bounded before it is multiplied, so the product cannot overflow: 4 lanes need at
    // least 32 KiB, 16 lanes 128 KiB.
    return algorithm == kArgon2id && passes >= 1 && passes <= kMaxPasses && lanes >= 1 &&
           lanes <= kMaxLanes && memory_kib >= kMinMemoryKibPerLane * lanes &&
           memory_kib <= kMaxMemoryKib;
}

// `out` is overwritten even when the answer is false. For PBKDF2 the caller's numbers are dropped
// and stay zero.
bool key_derivation_from(const wallet_key_derivation &given, KeyDerivation &out) {
    out = KeyDerivation{};
    if (given.algorithm == WALLET_KEY_DERIVATION_PBKDF2) return true;
    if (given.algorithm != WALLET_KEY_DERIVATION_ARGON2ID) return false;
    out.algorithm = KeyDerivation::kArgon2id;
    out.passes = given.passes;
    out.memory_kib = given.memory_kib;
    out.lanes = given.lanes;
    return out.acceptable();
}

void key_derivation_to(const KeyDerivation &derivation, wallet_key_derivation &out) {
    out = wallet_key_derivation{};
    out.algorithm = derivation.hardened() ? WALLET_KEY_DERIVATION_ARGON2ID
                                          : WALLET_KEY_DERIVATION_PBKDF2;
    out.passes = derivation.passes;
    out.memory_kib = derivation.memory_kib;
    out.lanes = derivation.lanes;
}

void store_key_block(const KeyDerivation &derivation, unsigned char *block) {
    store_le(block, derivation.algorithm, 4);  // the algorithm, then three zero bytes
    store_u32(block + 4, derivation.passes);
    store_u32(block + 8, derivation.memory_kib);
    store_u32(block + 12, derivation.lanes);
}

bool load_key_block(const unsigned char *block, KeyDerivation &out) {
    // Reading all four bytes as one number also checks the reserved ones: 01 00 01 00 reads as
    // 65537 and is refused.
    if (load_le(block, 4) != KeyDerivation::kArgon2id) return false;
    KeyDerivation read;
    read.algorithm = KeyDerivation::kArgon2id;
    read.passes = load_u32(block + 4);
    read.memory_kib = load_u32(block + 8);
    read.lanes = load_u32(block + 12);
    if (!read.acceptable()) return false;
    // Assigned only after the checks, so a refused block leaves `out` as it was.
    out = read;
    return true;
}

Status derive_argon2id(const KeyDerivation &derivation, const unsigned char *salt,
                       unsigned char *key_out, const void *password, size_t password_length,
                       bool lanes_on_threads) {
    if (!derivation.hardened() || !derivation.acceptable())
        return Status::failed(WALLET_KEY_DERIVATION_FAILED, EINVAL);
    ensure_crypto_ready();
    // The first parameter is the length of the key, which must agree with the length asked of
    // gcry_kdf_final.
    const unsigned long parameters[4] = {kKeySize, derivation.passes, derivation.memory_kib,
                                         derivation.lanes};
    gcry_kdf_hd_t kdf = nullptr;
    gcry_error_t error = gcry_kdf_open(&kdf, GCRY_KDF_ARGON2, GCRY_KDF_ARGON2ID, parameters, 4,
                                       password, password_length, salt, kSaltSize, nullptr, 0,
                                       nullptr, 0);
    if (error != 0) return kdf_failure(error);
    {
        // The inner scope joins any remaining thread before the handle is finalised and closed.
        LaneThreads threads;
        gcry_kdf_thread_ops_t operations = threads.operations();
        error = gcry_kdf_compute(kdf, lanes_on_threads ? &operations : nullptr);
    }
    // Skipped after a failed computation, while the close below runs either way.
    if (error == 0) error = gcry_kdf_final(kdf, kKeySize, key_out);
    gcry_kdf_close(kdf);  // wipes and frees the memory it worked in
    return error == 0 ? Status() : kdf_failure(error);
}

#ifdef KUVO_FUZZ_KEY_DERIVATION
// Supplied by the fuzz targets, in the fuzz build only.
int fuzz_derive_key(const unsigned char *salt, unsigned char *key_out, const void *password,
                    size_t password_length);
#endif

Status derive_key(const KeyDerivation &derivation, const unsigned char *salt,
                  unsigned char *key_out, const void *password, size_t password_length) {
    if (!derivation.hardened()) return derive_key(salt, key_out, password, password_length);
#ifdef KUVO_FUZZ_KEY_DERIVATION
    // The fuzz build's cheap stand-in, once the parameters passed the
    // reader's checks.
    if (!derivation.acceptable()) return Status::failed(WALLET_KEY_DERIVATION_FAILED, EINVAL);
    if (fuzz_derive_key(salt, key_out, password, password_length) != 0)
        return Status::failed(WALLET_KEY_DERIVATION_FAILED, 0);
    key_out[0] ^= 0xa5;  // not the design's key of the same password
    return Status();
#else
    // A single lane has nothing to run beside it, so the processors are not even counted.
    return derive_argon2id(derivation, salt, key_out, password, password_length,
                           derivation.lanes > 1 && several_processors());
#endif
}

}  // namespace kuvo
