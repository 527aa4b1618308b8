#include "key_derivation.hpp"

#include <gcrypt.h>

#include <cerrno>
#include <thread>
#include <vector>

#include <kuvo/wallet.h>

#include "coding.hpp"
#include "crypto.hpp"
#include "processors.hpp"
#include "threads.hpp"

namespace kuvo {
namespace {

constexpr uint32_t kMaxPasses = 64, kMaxLanes = 16;
constexpr uint32_t kMaxMemoryKib = uint32_t{2} << 20;  // 2 GiB
constexpr uint32_t kMinMemoryKibPerLane = 8;           // Argon2's own floor

// libgcrypt's Argon2 hands each slice's lanes to dispatch() and then waits
// for them all: one thread per lane, joined before the next slice starts,
// or every lane on the calling thread. A thread that cannot be started
// leaves its lane to the calling thread. Each slice is a quarter of a pass
// over the memory: its end is where the progress is told, and where an
// answer that stops the derivation is heeded.
class LaneThreads {
public:
    LaneThreads(const KeyDerivation &derivation, bool on_threads,
                const DerivationProgress &progress)
        : derivation_(derivation), on_threads_(on_threads), progress_(progress) {}
    LaneThreads(const LaneThreads &) = delete;
    LaneThreads &operator=(const LaneThreads &) = delete;
    ~LaneThreads() { join(); }

    gcry_kdf_thread_ops_t operations() {
        return gcry_kdf_thread_ops_t{this, &LaneThreads::dispatch, &LaneThreads::wait_all};
    }
    // Tells that the work begins; false if the answer stops it.
    bool begin() { return tell(0); }
    bool stopped() const { return stopped_; }
    void join() {
        for (std::thread &thread : threads_) thread.join();
        threads_.clear();
    }

private:
    static constexpr uint64_t kSlicesAPass = 4;

    static int dispatch(void *context, gcry_kdf_job_fn_t job, void *job_data) {
        auto *self = static_cast<LaneThreads *>(context);
        if (!self->on_threads_ || !add_thread(self->threads_, [job, job_data] { job(job_data); }))
            job(job_data);
        return 0;
    }
    static int wait_all(void *context) {
        auto *self = static_cast<LaneThreads *>(context);
        self->join();
        return self->tell(++self->slices_done_) ? 0 : -1;
    }
    bool tell(uint64_t slices) {
        if (progress_.told == nullptr) return true;
        const uint64_t slice = uint64_t{derivation_.memory_kib} * 1024 / kSlicesAPass;
        const uint64_t total = uint64_t{derivation_.passes} * kSlicesAPass * slice;
        wallet_key_derivation named;
        key_derivation_to(derivation_, named);
        stopped_ = progress_.told(&named, slices * slice, total, progress_.user_data) != 0;
        return !stopped_;
    }

    const KeyDerivation &derivation_;
    const bool on_threads_;
    const DerivationProgress &progress_;
    uint64_t slices_done_ = 0;
    bool stopped_ = false;
    std::vector<std::thread> threads_;
};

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

bool take_derivation(const wallet_key_derivation *given, KeyDerivation &out) {
    out = KeyDerivation{};
    return given == nullptr || key_derivation_from(*given, out);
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
                       bool lanes_on_threads, const DerivationProgress &progress) {
    if (!derivation.hardened() || !derivation.acceptable())
        return Status::failed(WALLET_KEY_DERIVATION_FAILED, EINVAL);
    ensure_crypto_ready();
    const unsigned long parameters[4] = {kKeySize, derivation.passes, derivation.memory_kib,
                                         derivation.lanes};
    const Status cancelled = Status::failed(WALLET_CANCELLED, 0);
    LaneThreads threads(derivation, lanes_on_threads, progress);
    // Told before its memory is taken, so that the caller can say what it
    // asks for before the wait begins.
    if (!threads.begin()) return cancelled;
    gcry_kdf_hd_t kdf = nullptr;
    gcry_error_t error = gcry_kdf_open(&kdf, GCRY_KDF_ARGON2, GCRY_KDF_ARGON2ID, parameters, 4,
                                       password, password_length, salt, kSaltSize, nullptr, 0,
                                       nullptr, 0);
    if (error != 0) return kdf_failure(error);
    gcry_kdf_thread_ops_t operations = threads.operations();
    error = gcry_kdf_compute(kdf, &operations);
    threads.join();  // no lane may outlive the memory it works in
    if (error == 0) error = gcry_kdf_final(kdf, kKeySize, key_out);
    gcry_kdf_close(kdf);  // wipes and frees the memory it worked in
    if (threads.stopped()) return cancelled;
    return error == 0 ? Status() : kdf_failure(error);
}

#ifdef KUVO_FUZZ_KEY_DERIVATION
// Supplied by the fuzz targets, in the fuzz build only.
int fuzz_derive_key(const unsigned char *salt, unsigned char *key_out, const void *password,
                    size_t password_length);
#endif

Status derive_key(const KeyDerivation &derivation, const unsigned char *salt,
                  unsigned char *key_out, const void *password, size_t password_length,
                  const DerivationProgress &progress) {
    if (!derivation.hardened()) return derive_key(salt, key_out, password, password_length);
#ifdef KUVO_FUZZ_KEY_DERIVATION
    // The fuzz build's cheap stand-in, once the parameters passed the
    // reader's checks; it is over before anything could be told.
    (void)progress;
    if (!derivation.acceptable()) return Status::failed(WALLET_KEY_DERIVATION_FAILED, EINVAL);
    if (fuzz_derive_key(salt, key_out, password, password_length) != 0)
        return Status::failed(WALLET_KEY_DERIVATION_FAILED, 0);
    key_out[0] ^= 0xa5;  // not the design's key of the same password
    return Status();
#else
    return derive_argon2id(derivation, salt, key_out, password, password_length,
                           derivation.lanes > 1 && usable_processors() > 1, progress);
#endif
}

}  // namespace kuvo
