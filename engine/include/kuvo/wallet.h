/*
 * kuvo_wallet engine: password-protected, encrypted wallet files.
 *
 * Conventions:
 *  1. Every operation is a free function; the header is valid C and C++.
 *  2. Operations that return int return a wallet_status unless noted;
 *     lookups return 1 for found and 0 for not found. After a failure that
 *     a system call reported, errno is as that call left it.
 *  3. A wallet_handle belongs to whoever opened it with wallet_open until
 *     it is passed to wallet_close, which saves it when it was modified and
 *     destroys it in every case.
 *  4. Entry views (wallet_entry, wallet_iterator) point into the handle and
 *     are valid only until the next add, remove or close of that handle.
 *  5. Passwords are byte strings: password_length bytes are used, no
 *     terminator is implied. wallet_create, wallet_change_password,
 *     wallet_encrypt_file, wallet_decrypt_file (and their _descriptor_ex
 *     twins) and wallet_open_ex with WALLET_CREATE refuse a NULL password
 *     (WALLET_INVALID_ARGUMENT); the
 *     other calls that read a wallet (wallet_open, wallet_extract_entry,
 *     wallet_walk_entries, wallet_header_version) take it as the empty
 *     password when its length is 0 and refuse it otherwise.
 *  6. Wallet names are single, non-empty file-name components: "", "/",
 *     "." and ".." are refused. Application names follow the same rule.
 *  7. Strings and arrays returned by the engine are allocated with malloc
 *     and belong to the caller, who releases them with free.
 *  8. The engine prints nothing.
 *  9. Several processes may use one wallet. A save or removal holds an
 *     flock(2) lock on the wallet file it replaces (the file a symbolic
 *     link leads to) while it runs, so all writers of one file take turns,
 *     however many links and directories lead to it, and nobody who cannot
 *     open the file can hold them up; the kernel drops the lock when a
 *     process dies. Creation takes no lock: it never replaces a file, and
 *     of two creations of one wallet the second gets
 *     WALLET_ALREADY_EXISTS. Open handles and readers hold no lock. A save
 *     writes only while the wallet file is still the one its handle read;
 *     otherwise wallet_close writes nothing and returns
 *     WALLET_CHANGED_ELSEWHERE, and the newer file stays. Directories the
 *     engine creates are mode 0700, wallet files 0600.
 * 10. An open wallet's plaintext lives in the process's memory. A program
 *     that links the engine should make itself non-dumpable
 *     (prctl(PR_SET_DUMPABLE, 0) on Linux) before it opens a wallet, so
 *     that no core dump holds it and no other process of the user can
 *     attach to read it.
 * 11. Threads: separate handles may be used in separate threads at the same
 *     time (two handles on one wallet then behave as two processes do,
 *     convention 9); one handle must never be used by two threads at once.
 *     The other operations may be called from any thread.
 * 12. Start-up: the engine initialises libgcrypt at its first cryptographic
 *     operation, once per process, with gcry_check_version(NULL),
 *     GCRYCTL_DISABLE_SECMEM_WARN and GCRYCTL_INITIALIZATION_FINISHED, unless
 *     libgcrypt's initialisation is already finished; then it is left as
 *     it is. A host program that uses libgcrypt itself must therefore
 *     finish initialising it before its first call into the engine.
 * 13. Codes in the status list below say where the engine returns them;
 *     wallet_status_string() gives each a short English phrase.
 * 14. Large I/O: wallet_open of a wallet body larger than 8 MiB,
 *     wallet_close of one larger than 1 MiB, and wallet_add_entry_from_fd
 *     of a value larger than 8 MiB from a regular file, let the kernel's
 *     io_uring workers (threads named iou-wrk-* of the calling process)
 *     move the bytes while the engine works on the ones already moved;
 *     every request is done before the call returns.
 *     Where the kernel refuses io_uring, at set-up or at any later step
 *     (a sandbox that filters io_uring_enter, a request it does not
 *     know), the calling thread moves them, with the same results.
 * 15. Signals: the engine changes no signal disposition. A process under a
 *     file-size limit (RLIMIT_FSIZE) should ignore SIGXFSZ, so that a save
 *     that would pass the limit fails (WALLET_FILE_OPEN_FAILED, the old
 *     wallet intact) instead of ending the process. A program that ends on
 *     a signal it catches calls wallet_remove_temporary_files() from its
 *     handler, so that no temporary file of the engine's stays behind.
 * 16. Integrity: every file the engine writes ends in a 48-byte trailer, a
 *     tag over all its bytes under a key drawn from the file's key
 *     (docs/file-format.md). wallet_open and wallet_decrypt_file check it before
 *     any entry or byte of plaintext is used, wallet_extract_entry before
 *     it reports success; a mismatch, or a length other than the header
 *     announces, is WALLET_DECRYPT_FAILED; so is a file whose length fits
 *     no layout of the format (a file cut or grown), whatever the password,
 *     told before any key is derived. A file without a trailer (an
 *     older writer's, or one whose trailer was cut off to turn the check
 *     off) is refused with WALLET_NO_TRAILER, once its password and length
 *     were found right; the *_ex calls that read read it all the same for
 *     a caller that passes WALLET_TRUST_LEGACY, one call at a time: bytes
 *     that nobody can check. A wallet read so gains a trailer at its next
 *     save. Hashing (and, on reading, decryption) runs on up to eight
 *     threads of the engine's own, one fewer than the processors the
 *     caller may run on, started and joined within the call.
 * 17. Key derivation: a file's key comes from its password and its salt
 *     through PBKDF2 (the format's own, cheap to guess at) or, for a file
 *     created or re-keyed with wallet_key_derivation parameters (the
 *     key_derivation of wallet_options), Argon2id,
 *     whose parameters the file carries in the clear before its trailer
 *     (its tag covers them). A reader accepts only the ranges given at
 *     wallet_key_derivation, before it reserves any memory; anything else
 *     is WALLET_DECRYPT_FAILED. Argon2id's lanes run on threads of the
 *     engine's own (one a lane, joined within the call) where the caller
 *     may run on more than one processor, and its memory (memory_kib) is
 *     held for the derivation only. wallet_options.derivation_progress
 *     is told how it goes, by every call that derives a key.
 * 18. Options: each operation that takes options has one call, NAME_ex,
 *     whose last argument is a wallet_options (below), NULL for every
 *     default. Fields are only ever added at its end: the engine reads the
 *     fields that its `size` covers and takes the default for the rest, so
 *     a program built against an older header runs against a newer engine.
 *     A size smaller than the end of `flags`, or larger than this header's
 *     wallet_options, is WALLET_INVALID_ARGUMENT, and so are flags the call
 *     does not take. Flags come from one list of distinct bits (below).
 * 19. Wallets named by path: with wallet_options.path set, the wallet is
 *     that file, and the wallet and application names are not used (they
 *     may be NULL). Its folder must exist (the engine makes no folder for
 *     it); the lock, the temporary file of a save (PATH.tmp) and the
 *     flushes act in that folder, and a path that is a symbolic link stays
 *     one (the file it leads to is replaced). A relative path is taken
 *     from the working directory at the call (a handle's, at its opening:
 *     its save goes there though the program moves). Everything else is as
 *     for a wallet in the application's directory.
 * 20. Keys are byte strings of key_size bytes; the engine implies no
 *     terminator and compares all key_size bytes. kuvo_wallet-cli stores
 *     each key with one terminating NUL that key_size counts ("todo" is 5
 *     bytes, wallet_is_path_key keys too): an application that shares
 *     entries with the command line counts the NUL as well, or the two
 *     never find each other's entries.
 */
#ifndef KUVO_WALLET_H
#define KUVO_WALLET_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(KUVO_WALLET_BUILDING) && defined(__GNUC__)
#define KUVO_WALLET_EXPORT __attribute__((visibility("default")))
#else
#define KUVO_WALLET_EXPORT
#endif

/* The library's version; wallet_library_version() gives the same at run
 * time, for the library actually loaded. */
#define KUVO_WALLET_VERSION_MAJOR 1
#define KUVO_WALLET_VERSION_MINOR 2
#define KUVO_WALLET_VERSION_PATCH 0
#define KUVO_WALLET_VERSION_STRING "1.2.0"

/* The version written into every new header; 200 to 299 are readable. A
 * wallet that keeps a folder tree's items is written as 201. */
#define WALLET_FORMAT_VERSION 200
#define WALLET_TREE_FORMAT_VERSION 201

typedef enum wallet_status {
    WALLET_OK = 0,
    WALLET_WRONG_PASSWORD = 1,         /* open, wallet_decrypt_file: bad password or no wallet */
    WALLET_ALREADY_EXISTS = 2,         /* create: something is at the wallet's name */
    WALLET_CIPHER_OPEN_FAILED = 3,     /* close: no cipher */
    WALLET_SET_KEY_FAILED = 4,         /* close: the cipher refused the key */
    WALLET_SET_IV_FAILED = 5,          /* close: the cipher refused the IV */
    WALLET_ENCRYPT_FAILED = 6,         /* create, close, wallet_encrypt_file: encryption failed */
    WALLET_DECRYPT_FAILED = 7,         /* open: damaged file (its tag does not match, its
                                          length is wrong, or its records do not fill the
                                          data exactly or number other than the entry
                                          count); add: broken record chain;
                                          wallet_decrypt_file: damaged or short container */
    WALLET_FILE_OPEN_FAILED = 8,       /* a file could not be opened, examined, read or
                                          written (errno says why, as the failing call set
                                          it); close: also the temporary file of the save */
    WALLET_OUT_OF_MEMORY = 9,          /* any operation that allocates */
    WALLET_INVALID_ARGUMENT = 10,      /* a NULL pointer, key size 0, a name that is not plain,
                                          a value of 4 GiB or more from a stream */
    WALLET_UNSUPPORTED_VERSION = 11,   /* open: header version outside 200 to 299 */
    WALLET_KEY_DERIVATION_FAILED = 12, /* change_password: hashing or PBKDF2 failed */
    WALLET_CHANGED_ELSEWHERE = 13,     /* close: another program replaced, changed or removed
                                          the wallet since it was opened; nothing was
                                          written (open it again and redo the change) */
    WALLET_OUTPUT_FAILED = 14,         /* extract_entry: the value could not be written to
                                          the caller's descriptor (errno says why) */
    WALLET_NO_TRAILER = 15,            /* open, extract_entry, decrypt_file: the file has no
                                          integrity trailer, so its bytes cannot be checked
                                          (convention 16); nothing was opened or written */
    WALLET_SAVED_UNFLUSHED = 16,       /* close: the new wallet is in place, but its folder
                                          could not be flushed (errno says why): a power
                                          loss may still bring the old one back */
    WALLET_CANCELLED = 17              /* an _ex call, or close of a handle opened with a
                                          progress: the progress asked to stop; nothing
                                          was published (since 1.2.0) */
} wallet_status;

typedef struct wallet_handle wallet_handle;

/* How a file's key comes from its password (convention 17). */
#define WALLET_KEY_DERIVATION_PBKDF2 \
    0                                    /* the format's own: PBKDF2-HMAC-SHA-256 of the
                                            password's SHA-256, 10,000 rounds */
#define WALLET_KEY_DERIVATION_ARGON2ID 1 /* Argon2id, version 1.3, memory-hard */

typedef struct wallet_key_derivation {
    int algorithm;       /* WALLET_KEY_DERIVATION_PBKDF2 or _ARGON2ID */
    uint32_t passes;     /* Argon2id: 1 to 64 (0 for PBKDF2) */
    uint32_t memory_kib; /* Argon2id: 8 x lanes to 2,097,152 KiB (0 for PBKDF2) */
    uint32_t lanes;      /* Argon2id: 1 to 16 (0 for PBKDF2) */
} wallet_key_derivation;

/* The parameters kuvo_wallet-cli writes for Argon2id: 3 passes over 256 MiB
 * in 4 lanes, about a second's work on one core. */
#define WALLET_ARGON2ID_PASSES 3
#define WALLET_ARGON2ID_MEMORY_KIB 262144
#define WALLET_ARGON2ID_LANES 4

/* A view of one entry; both pointers point into the handle. */
typedef struct wallet_entry {
    const char *key;
    uint32_t key_size;
    const char *value;
    uint32_t value_size;
} wallet_entry;

/* A cursor for wallet_next_entry; set every field to zero to start. */
typedef struct wallet_iterator {
    uint64_t position;
    const char *key;
    uint32_t key_size;
    const char *value;
    uint32_t value_size;
} wallet_iterator;

/* Called with 1..100 as work proceeds; a nonzero return cancels. */
typedef int (*wallet_progress_callback)(int percent, void *user_data);

/* Told how many bytes of an operation's work are done, on the thread that
 * called the operation: first with done 0, then each time with more `done`
 * than the last, of a `total` that stays the same throughout (0 when it is
 * not known beforehand), at least once per 8 MiB. A nonzero return
 * cancels: the operation stops, gives WALLET_CANCELLED and publishes
 * nothing (no handle, no new file; a wallet keeps its old contents). It
 * must not call the engine on the handle at work. Since 1.2.0. */
typedef int (*wallet_progress_fn)(uint64_t done, uint64_t total, void *user_data);

/* Told how a hardened key's derivation goes (convention 17), on the thread
 * that called the operation: first with done 0, before the derivation
 * takes its memory, then after each quarter of a pass over that memory, of
 * total = passes x memory_kib x 1024, the last time with done equal to
 * total. `derivation` is the key's, as the file's key block names it (or
 * as the caller asked, for a new key). The format's own PBKDF2 takes
 * milliseconds and is told nothing. A nonzero return cancels as a
 * wallet_progress_fn's does. Since 1.2.0. */
typedef int (*wallet_derivation_fn)(const wallet_key_derivation *derivation, uint64_t done,
                                    uint64_t total, void *user_data);

/* Flags of the _ex calls and of wallet_add_entry_from_stream: one list of
 * distinct bits. Each call takes those its comment names. */
#define WALLET_REPLACE 1u            /* add: replace every entry of the same key */
#define WALLET_PATH_KEY 2u           /* add: the key must be a path key (wallet_is_path_key) */
#define WALLET_BASE_NAME_FALLBACK 4u /* extract: the base name's entry where the key's is missing */
#define WALLET_TRUST_LEGACY 8u       /* read a file without an integrity trailer (convention 16) */
#define WALLET_CREATE 16u            /* open: a new wallet, created by its close (wallet_open_ex) */
#define WALLET_NEW_KEY 32u           /* batch add: only where no entry holds the key yet */

/* The options of the _ex calls (convention 18). Set it up with
 * WALLET_OPTIONS_INIT (or size = sizeof(wallet_options) and the rest 0),
 * then set what differs. Since 1.2.0. */
typedef struct wallet_options {
    size_t size;                                 /* sizeof(wallet_options) */
    unsigned flags;                              /* WALLET_* flags: one list of distinct bits */
    const wallet_key_derivation *key_derivation; /* NULL: PBKDF2, the format's own */
    wallet_progress_fn progress;                 /* NULL: none */
    void *progress_data;
    const char *path;                         /* NULL: NAME.kvw in the application's directory */
    wallet_derivation_fn derivation_progress; /* NULL: none; every call that derives a key */
    void *derivation_data;
    /* wallet_extract_entry_ex: unless NULL, filled with the file item of
     * the entry written (wallet_find_item), zeros (kind 0) when it has none */
    struct wallet_item *item_out;
} wallet_options;

#define WALLET_OPTIONS_INIT \
    { sizeof(wallet_options), 0, NULL, NULL, NULL, NULL, NULL, NULL, NULL }

/* ---- Wallet files ---------------------------------------------------- */

/* Creates an empty wallet file; it appears complete or not at all.
 * WALLET_ALREADY_EXISTS if anything is at its name already. */
KUVO_WALLET_EXPORT int wallet_create(const char *password, size_t password_length,
                                     const char *wallet_name, const char *application_name);

/* As wallet_create, with options (convention 18): the key derived as
 * key_derivation says (convention 17; parameters outside the ranges of
 * wallet_key_derivation are WALLET_INVALID_ARGUMENT, and the failures of
 * a derivation, as wallet_change_password_ex tells them, give
 * WALLET_ENCRYPT_FAILED, errno telling which), the file at path
 * (convention 19: its folder must exist), progress told of the bytes
 * written. No flags. Since 1.2.0. */
KUVO_WALLET_EXPORT int wallet_create_ex(const char *password, size_t password_length,
                                        const char *wallet_name, const char *application_name,
                                        const wallet_options *options);

/* Opens and decrypts a wallet. On WALLET_OK *handle_out is a new handle the
 * caller owns until wallet_close; on any other status it is left as it was.
 * WALLET_WRONG_PASSWORD when the header does not decrypt to a wallet's;
 * WALLET_DECRYPT_FAILED when it does but the file is damaged (convention
 * 16). */
KUVO_WALLET_EXPORT int wallet_open(wallet_handle **handle_out, const char *password,
                                   size_t password_length, const char *wallet_name,
                                   const char *application_name);

/* As wallet_open, with options (convention 18). WALLET_TRUST_LEGACY: a
 * wallet without an integrity trailer is opened too instead of giving
 * WALLET_NO_TRAILER; its bytes are then used as they are, though nobody
 * can check that they are the ones that were saved (convention 16), and
 * its next save adds a trailer. path: the wallet file (convention 19).
 * progress: told how far the reading of the file has come once the key is
 * derived, of a total of what it holds after its first 64 bytes and
 * before its trailer (the body, and a hardened key's block), the last call
 * with done equal to total when all of it was read. The handle keeps the
 * progress: its save in wallet_close tells the bytes written, of the same
 * span of the file (a save that waits for another writer tells nothing
 * until it writes), wallet_add_entry_from_fd the value read, of
 * value_size, and wallet_add_entry_from_stream the value read so far, of
 * what a regular file held past the descriptor's offset when the reading
 * began, or of 0 for anything else. A cancel there gives WALLET_CANCELLED:
 * nothing is added, and a cancelled save leaves the old wallet file.
 * WALLET_CREATE: the wallet must not exist yet (WALLET_ALREADY_EXISTS, before
 * any key is derived, if anything is at its name): the handle holds no
 * entries, its key derived from the password as key_derivation says, its
 * salt drawn now, and nothing is read. Entries are added and the password
 * changed as in an opened wallet, and wallet_close creates the file (made
 * as wallet_create_ex makes it): it appears under its name once, whole,
 * with all of that, or not at all (closed unchanged, it is the empty
 * wallet), never in place of a file that appeared there meanwhile (that
 * close gives WALLET_ALREADY_EXISTS and writes nothing); its other
 * failures are those of wallet_create_ex. Since 1.2.0. */
KUVO_WALLET_EXPORT int wallet_open_ex(wallet_handle **handle_out, const char *password,
                                      size_t password_length, const char *wallet_name,
                                      const char *application_name, const wallet_options *options);

/* Saves the wallet if it was modified, then destroys the handle and sets
 * *handle_slot to NULL whatever the result. WALLET_SAVED_UNFLUSHED when the
 * new wallet file is in place but the last flush, of its directory, failed:
 * the change is made, not known to be safe on disk. Any other nonzero
 * status means the save failed and the wallet file holds its previous
 * contents; it never holds anything else. WALLET_CHANGED_ELSEWHERE when the
 * wallet file was replaced, changed or removed since wallet_open: the newer
 * file is kept (convention 9); WALLET_FILE_OPEN_FAILED when the disk
 * failed. A wallet file that is a symbolic link stays one; the file it
 * leads to is replaced. A handle opened with WALLET_CREATE is always
 * saved: its file is created (see wallet_open_ex). */
KUVO_WALLET_EXPORT int wallet_close(wallet_handle **handle_slot);

/* Called with user_data when a save in wallet_close has waited about a
 * second for another writer of the wallet file (convention 9); the save then
 * goes on waiting. It runs on the thread that called wallet_close. */
typedef void (*wallet_wait_notice)(void *user_data);

/* Sets (or, with NULL, clears) the handle's wait notice. WALLET_OK, or
 * WALLET_INVALID_ARGUMENT for a NULL handle. */
KUVO_WALLET_EXPORT int wallet_set_wait_notice(wallet_handle *handle, wallet_wait_notice notice,
                                              void *user_data);

/* Re-keys the wallet with a new password (same salt), its key derived as
 * before; takes effect when the wallet is closed. The handle is unchanged
 * on failure. */
KUVO_WALLET_EXPORT int wallet_change_password(wallet_handle *handle, const char *password,
                                              size_t password_length);

/* As wallet_change_password, with options (convention 18): the new key
 * derived as key_derivation says (NULL: as before), which the wallet keeps
 * from its next save on (convention 17). WALLET_INVALID_ARGUMENT for
 * parameters outside the ranges of wallet_key_derivation;
 * WALLET_KEY_DERIVATION_FAILED (errno ENOMEM) when Argon2id's memory could
 * not be had, and (errno EINVAL) for Argon2id of an empty password, which
 * libgcrypt refuses. No flags; progress and path are not used.
 * Since 1.2.0. */
KUVO_WALLET_EXPORT int wallet_change_password_ex(wallet_handle *handle, const char *password,
                                                 size_t password_length,
                                                 const wallet_options *options);

/* Fills *derivation_out with how the open wallet's key is derived: as it was
 * read, or as the last password change set it. WALLET_INVALID_ARGUMENT for
 * a NULL argument. */
KUVO_WALLET_EXPORT int wallet_key_derivation_of(const wallet_handle *handle,
                                                wallet_key_derivation *derivation_out);

/* The version stored in the wallet's header, or -1 if the wallet cannot be
 * opened or the password is wrong. Reads the header only: the trailer is
 * not checked. */
KUVO_WALLET_EXPORT int wallet_header_version(const char *wallet_name, const char *application_name,
                                             const char *password, size_t password_length);

/* WALLET_FORMAT_VERSION. */
KUVO_WALLET_EXPORT int wallet_format_version(void);

/* ---- Entries of an open wallet --------------------------------------- */

/* Appends an entry (no test for an existing key); the bytes are copied.
 * A NULL value or a value_size of 0 stores an empty value. Invalidates views.
 * WALLET_DECRYPT_FAILED, and nothing changes, when the records do not run in
 * one unbroken chain to the data size (a damaged wallet): an entry appended
 * behind the break could never be found. */
KUVO_WALLET_EXPORT int wallet_add_entry(wallet_handle *handle, const void *key, uint32_t key_size,
                                        const void *value, uint32_t value_size);

/* As wallet_add_entry, with options (convention 18). WALLET_REPLACE: every
 * entry with this key is removed first, in memory, as
 * wallet_add_entry_from_stream does; WALLET_PATH_KEY: a key that is no
 * path key is WALLET_INVALID_ARGUMENT. Nothing changes on any failure.
 * Progress and path are not used. Since 1.2.0. */
KUVO_WALLET_EXPORT int wallet_add_entry_ex(wallet_handle *handle, const void *key,
                                           uint32_t key_size, const void *value,
                                           uint32_t value_size, const wallet_options *options);

/* Removes the first entry with this key; WALLET_OK also when there is none.
 * Invalidates views. */
KUVO_WALLET_EXPORT int wallet_remove_entry(wallet_handle *handle, const void *key,
                                           uint32_t key_size);

/* Gives the first entry whose key equals key the key new_key, where it
 * stands: its value and its place among the entries stay. *renamed_out,
 * unless NULL, is set to 1 when an entry was renamed, 0 when none has
 * that key (WALLET_OK, nothing changes). No test for an entry that holds
 * new_key already (as wallet_add_entry). WALLET_INVALID_ARGUMENT for a
 * NULL pointer or a new_key_size of 0; WALLET_OUT_OF_MEMORY, and nothing
 * changes, when a longer key finds no room. Invalidates views. */
KUVO_WALLET_EXPORT int wallet_rename_entry(wallet_handle *handle, const void *key,
                                           uint32_t key_size, const void *new_key,
                                           uint32_t new_key_size, int *renamed_out);

/* 1 and *entry_out filled with the first entry whose key equals key, else 0. */
KUVO_WALLET_EXPORT int wallet_find_entry(const wallet_handle *handle, const void *key,
                                         uint32_t key_size, wallet_entry *entry_out);

/* 1 if an entry has this key, else 0. */
KUVO_WALLET_EXPORT int wallet_has_entry(const wallet_handle *handle, const void *key,
                                        uint32_t key_size);

/* 1 and *entry_out filled with the first entry whose value equals value,
 * else 0. A value_size of 0 matches the first empty value. */
KUVO_WALLET_EXPORT int wallet_find_by_value(const wallet_handle *handle, const void *value,
                                            uint32_t value_size, wallet_entry *entry_out);

/* 1 with the iterator filled and advanced to the next entry, 0 at the end. */
KUVO_WALLET_EXPORT int wallet_next_entry(const wallet_handle *handle, wallet_iterator *iterator);

/* 1 and *entry_out filled with the entry at index (0-based), else 0. */
KUVO_WALLET_EXPORT int wallet_entry_at(const wallet_handle *handle, uint64_t index,
                                       wallet_entry *entry_out);

/* Bytes of entry records in use; 0 for NULL. */
KUVO_WALLET_EXPORT uint64_t wallet_data_size(const wallet_handle *handle);

/* Number of entries; 0 for NULL. */
KUVO_WALLET_EXPORT uint64_t wallet_entry_count(const wallet_handle *handle);

/* The entry records (wallet_data_size bytes), owned by the handle; NULL for
 * NULL or an empty wallet. Invalidated like a view. */
KUVO_WALLET_EXPORT const void *wallet_raw_data(const wallet_handle *handle);

/* Appends an entry whose value is read from the open descriptor fd: exactly
 * value_size bytes, straight into the wallet (held in memory once). A read
 * that fails or ends early adds nothing, gives WALLET_FILE_OPEN_FAILED and
 * costs the memory of what arrived, not of value_size; otherwise as
 * wallet_add_entry. The descriptor stays open and its offset has advanced
 * by what was read, on every path. Invalidates views. */
KUVO_WALLET_EXPORT int wallet_add_entry_from_fd(wallet_handle *handle, const void *key,
                                                uint32_t key_size, int fd, uint32_t value_size);

/* Appends an entry whose value is everything fd delivers up to its end (a
 * pipe, a terminal, a file from its offset on), read straight into the
 * wallet. With WALLET_REPLACE, every entry with this key (a wallet from
 * another writer, or plain adds, may hold one twice) is replaced by it;
 * when the key is held once and already with exactly these bytes nothing
 * changes at all (the wallet stays unmodified). Without it,
 * as wallet_add_entry (no test for an existing key). *changed_out, unless
 * NULL, is set to 1 when the wallet changed, else 0. A read error gives
 * WALLET_FILE_OPEN_FAILED, a value of 4 GiB or more
 * WALLET_INVALID_ARGUMENT, unknown flags WALLET_INVALID_ARGUMENT, and so
 * does a key that is no path key under WALLET_PATH_KEY; on any failure
 * nothing changes. Invalidates views. */
KUVO_WALLET_EXPORT int wallet_add_entry_from_stream(wallet_handle *handle, const void *key,
                                                    uint32_t key_size, int fd, unsigned flags,
                                                    int *changed_out);

/* 1 if the key names a file below a folder as a retrieval may recreate it,
 * else 0 (also for NULL): a path of one or more names joined by single
 * '/', followed by one NUL that key_size counts. No '/' at either end, no
 * empty name, no "." or "..", no NUL inside; at most 4095 bytes before the
 * NUL, each name at most 255. "report.txt" and "2024/q1/report.txt" are
 * path keys; "../x", "/etc/x", "a//b", "a/./b" and "a/" are not. */
KUVO_WALLET_EXPORT int wallet_is_path_key(const void *key, uint32_t key_size);

/* ---- A folder tree's attributes ------------------------------------- */

/* A wallet may keep, beside its entries, what a folder tree holds besides
 * the files' bytes: an item for a file (its entry's permission bits and
 * modification time), for a folder (an empty one too) and for a symbolic
 * link (its target as written). A wallet with items is written as format
 * version 201, with the items in a block after the records inside the
 * encrypted stream (docs/file-format.md); one without stays version 200,
 * byte for byte. Readers that know only the records read every entry of
 * either. Removing the last entry of a key removes its file item, renaming
 * it renames the item; folders and links are items alone. Since 1.2.0. */
#define WALLET_ITEM_FILE 1   /* name: the key of the entry it describes */
#define WALLET_ITEM_FOLDER 2 /* name: the folder's path, stored as a key */
#define WALLET_ITEM_LINK 3   /* name: the link's path, stored as a key */

typedef struct wallet_item {
    int kind;         /* WALLET_ITEM_* */
    const char *name; /* name_size bytes, at least 1 */
    uint32_t name_size;
    uint32_t mode;              /* permission bits, 0 to 0777; 0 for a link */
    int64_t mtime_seconds;      /* modification time since 1970 */
    uint32_t mtime_nanoseconds; /* 0 to 999,999,999 */
    const char *target;         /* a link's target (target_size bytes, at least 1,
                               no terminator implied); NULL and 0 otherwise */
    uint32_t target_size;
} wallet_item;

/* Sets the item of item->kind and item->name, replacing one held already;
 * the bytes are copied. *changed_out, unless NULL, is 1 when the wallet
 * changed (an item that was there as given changes nothing), else 0.
 * WALLET_INVALID_ARGUMENT for a NULL pointer, an unknown kind, an empty
 * name, a mode above 0777, nanoseconds past 999,999,999, a link without a
 * target or with a mode, a target for anything else. */
KUVO_WALLET_EXPORT int wallet_set_item(wallet_handle *handle, const wallet_item *item,
                                       int *changed_out);

/* Removes the item of this kind and name; WALLET_OK also when there is none. */
KUVO_WALLET_EXPORT int wallet_remove_item(wallet_handle *handle, int kind, const void *name,
                                          uint32_t name_size);

/* 1 and *item_out filled with the item of this kind and name, else 0. Its
 * pointers point into the handle and are valid as a view is (convention 4,
 * and until the next set or removal of an item). */
KUVO_WALLET_EXPORT int wallet_find_item(const wallet_handle *handle, int kind, const void *name,
                                        uint32_t name_size, wallet_item *item_out);

/* 1 and *item_out filled with the item at index (0-based; the items are in
 * order of kind, then of name's bytes), else 0. Valid as wallet_find_item's. */
KUVO_WALLET_EXPORT int wallet_item_at(const wallet_handle *handle, uint64_t index,
                                      wallet_item *item_out);

/* The number of items; 0 for NULL. */
KUVO_WALLET_EXPORT uint64_t wallet_item_count(const wallet_handle *handle);

/* ---- One entry without opening ---------------------------------------- */

/* Writes the value of the wallet's first entry whose key equals key (as
 * wallet_find_entry finds it) to fd at offsets 0 to its size (pwrite: fd
 * must be a regular file opened for writing; its offset does not move; a
 * descriptor opened with O_APPEND, where pieces would land out of order,
 * gives WALLET_INVALID_ARGUMENT before anything is read or written),
 * without opening the wallet: the file is decrypted, hashed and written
 * out at once, in about 16 MiB of memory whatever the entry's size. On
 * WALLET_OK, *found_out is 1 when the entry was there and its value is in
 * fd, 0 when the wallet has no such entry (nothing was written). With fd
 * -1 nothing is written: only *found_out is set. The tag (convention 16)
 * can only be compared once every byte has been read, so the value is
 * written before it is known to be genuine: write it to a file that has no
 * name yet (O_TMPFILE) and give it one only after WALLET_OK. On any other
 * status *found_out is left as it was and whatever fd holds is not the
 * entry: the statuses of wallet_open, and WALLET_OUTPUT_FAILED for a write
 * to fd that failed (errno says why). */
KUVO_WALLET_EXPORT int wallet_extract_entry(const char *password, size_t password_length,
                                            const char *wallet_name, const char *application_name,
                                            const void *key, uint32_t key_size, int fd,
                                            int *found_out);

/* As wallet_extract_entry, with options (convention 18): flags
 * WALLET_TRUST_LEGACY (as wallet_open_ex) and WALLET_BASE_NAME_FALLBACK
 * (when the wallet has no entry of key, key holds a '/' and no key of the
 * wallet holds one, the entry whose key is the bytes after the last '/',
 * a base name, is the one written, and *found_out is 2: one reading of the
 * file answers both; in a wallet that holds any key with a '/', a tree, a
 * key with a '/' names exactly its own entry, never another of the same
 * base name);
 * path as wallet_open_ex; progress told of the file's bytes read, of the
 * same total as wallet_open_ex tells. A cancel leaves in fd whatever was
 * written, which is not the entry. Since 1.2.0. */
KUVO_WALLET_EXPORT int wallet_extract_entry_ex(const char *password, size_t password_length,
                                               const char *wallet_name,
                                               const char *application_name, const void *key,
                                               uint32_t key_size, int fd, int *found_out,
                                               const wallet_options *options);

/* Told of each entry by wallet_extract_all, in the wallet's order: its key
 * (key_size bytes, valid during the call only) and the size of its value.
 * Returns a descriptor open for writing to which the value is written from
 * its offset on (write(2): a new file, a pipe), or -1 to pass the entry by. */
typedef int (*wallet_value_output)(void *user_data, const void *key, uint32_t key_size,
                                   uint32_t value_size);

/* Told by wallet_extract_all once a value has gone to the descriptor the
 * output gave for it: written 1 when every byte was written, else 0 (errno
 * says why, and the rest of that value was not written). */
typedef void (*wallet_value_written)(void *user_data, int fd, int written);

/* Writes every entry's value to the descriptor `output` gives for it,
 * straight from the wallet file, without opening the wallet: the whole file
 * is hashed and its tag compared (convention 16), and its records found to
 * add up and its tree items sound, before `output` is first called, so that
 * a damaged wallet hands out nothing; then the body is read once more,
 * decrypted a piece at a time, and each value written as it passes. A wallet written over in
 * place meanwhile ends the call with WALLET_DECRYPT_FAILED, before the
 * value read since is reported written. Memory stays a few MiB whatever
 * the wallet's size. Statuses as wallet_walk_entries_ex; options: flags
 * WALLET_TRUST_LEGACY, path, and a progress told of the hashing as
 * wallet_walk_entries_ex tells it. Since 1.2.0. */
KUVO_WALLET_EXPORT int wallet_extract_all(const char *password, size_t password_length,
                                          const char *wallet_name, const char *application_name,
                                          wallet_value_output output, wallet_value_written written,
                                          void *user_data, const wallet_options *options);

/* Told of one entry by wallet_walk_entries: its key (key_size bytes, valid
 * during the call only) and the size of its value. Returns 0 to go on;
 * anything else ends the walk (wallet_walk_entries then returns WALLET_OK). */
typedef int (*wallet_entry_visitor)(void *user_data, const void *key, uint32_t key_size,
                                    uint32_t value_size);

/* Hands each entry's key and value size to visit, in the wallet's order,
 * without opening the wallet: the whole file is hashed to compare its tag
 * (convention 16), and the records are walked where they lie, decrypting
 * only the blocks that hold their heads and keys, in a few MiB of memory
 * whatever the wallet's size. The wallet is checked as wallet_open checks
 * it (the password, the version, the length, the tag, records that fill
 * the data exactly and number its entry count) before visit is first
 * called: a damaged wallet hands on nothing and gives the status
 * wallet_open would (WALLET_NO_TRAILER for a wallet without a trailer,
 * untrusted). With visit NULL the wallet is only checked.
 * WALLET_FILE_OPEN_FAILED (errno set) when the file could not be read. */
KUVO_WALLET_EXPORT int wallet_walk_entries(const char *password, size_t password_length,
                                           const char *wallet_name, const char *application_name,
                                           wallet_entry_visitor visit, void *user_data);

/* As wallet_walk_entries, with options (convention 18): flags and path as
 * wallet_open_ex; progress told how far the reading of the file has come,
 * as wallet_open_ex tells it, the whole of it before visit is first
 * called (a cancel visits nothing). Since 1.2.0. */
KUVO_WALLET_EXPORT int wallet_walk_entries_ex(const char *password, size_t password_length,
                                              const char *wallet_name, const char *application_name,
                                              wallet_entry_visitor visit, void *user_data,
                                              const wallet_options *options);

/* Told of one tree item by wallet_walk_items_ex (wallet_item; its pointers
 * are valid during the call only). Returns 0 to go on; anything else ends
 * the walk (wallet_walk_items_ex then returns WALLET_OK). */
typedef int (*wallet_item_visitor)(void *user_data, const wallet_item *item);

/* Hands each tree item of the wallet to visit, in the order wallet_item_at
 * gives them, without opening the wallet: the file is checked whole as
 * wallet_walk_entries_ex checks it (the tag, the records, the items) before
 * visit is first called, so a damaged wallet hands on nothing; then the
 * items are read where they lie, one at a time, in a few MiB of memory
 * whatever the wallet's size. A wallet of version 200 has none: WALLET_OK,
 * visit never called. Statuses and options as wallet_walk_entries_ex.
 * Since 1.2.0. */
KUVO_WALLET_EXPORT int wallet_walk_items_ex(const char *password, size_t password_length,
                                            const char *wallet_name, const char *application_name,
                                            wallet_item_visitor visit, void *user_data,
                                            const wallet_options *options);

/* ---- Batches of changes, applied in one streaming save --------------- */

/* A batch of changes (adds, removals, renames, a new password, tree items)
 * gathered in memory and applied to a wallet file in one save, as a
 * database applies a write batch in one write: the new file is written front to back in one
 * pass through a few MiB of buffers, the old one read where it lies and
 * its tag checked on the way, so that a wallet of any size is changed in
 * the same few MiB of memory and never held in memory whole. The changes
 * take effect in the order they were put, each on what those before it
 * made; a batch may be applied to one wallet only, once. Since 1.2.0. */
typedef struct wallet_batch wallet_batch;

/* What became of one change once its batch was applied
 * (wallet_batch_outcome). */
#define WALLET_CHANGE_PENDING 0 /* not applied: the batch was not, or failed before it */
#define WALLET_CHANGE_DONE 1    /* made */
#define WALLET_CHANGE_UNCHANGED \
    2 /* nothing to make: a replace by the bytes held, a
                                     rename to the key held */
#define WALLET_CHANGE_HELD \
    3                           /* not made: the key is held already (an add with
                                     WALLET_NEW_KEY, a rename without WALLET_REPLACE) */
#define WALLET_CHANGE_MISSING 4 /* not made: no entry has the key (a removal, a rename) */
#define WALLET_CHANGE_FAILED \
    5 /* its value could not be read (or ended early): the
                                     save failed, the old wallet stays */

/* Gives the descriptor to read change `change`'s value from, when the save
 * comes to it (so that a batch of many files holds one descriptor at a
 * time), or -1 with errno set; the engine closes it. */
typedef int (*wallet_value_opener)(void *user_data, size_t change);

/* Opens a batch on the wallet: the file is found and checked as
 * wallet_open_ex checks it before a byte of its body is read (the password,
 * the version, the length, a trailer unless the options' flags have
 * WALLET_TRUST_LEGACY), its key derived once; nothing else is read and
 * nothing locked yet. Options: flags WALLET_TRUST_LEGACY, path, and a
 * progress that the batch's save tells (wallet_batch_apply). On WALLET_OK
 * *batch_out is a new, empty batch, the caller's until wallet_batch_free;
 * otherwise the statuses of wallet_open_ex, and *batch_out is left as it
 * was. WALLET_CREATE: a batch that makes a new wallet. It must not exist
 * yet (WALLET_ALREADY_EXISTS, before any key is derived, if anything is
 * at its name); its key is derived from the password (never NULL) as
 * key_derivation says, its salt drawn now, and nothing is read.
 * wallet_batch_apply then writes it from the batch's changes alone, in
 * the same streaming save, and publishes it as the close of a handle
 * opened with WALLET_CREATE does: once, whole, mode 0600, its folders in
 * the home made as needed, never in place of a file that appeared at its
 * name meanwhile (WALLET_ALREADY_EXISTS, and nothing is written); a batch
 * without changes makes the empty wallet. Its other statuses are those of
 * wallet_create_ex. */
KUVO_WALLET_EXPORT int wallet_batch_open(wallet_batch **batch_out, const char *password,
                                         size_t password_length, const char *wallet_name,
                                         const char *application_name,
                                         const wallet_options *options);

/* Frees the batch and wipes what it holds; NULL is ignored. */
KUVO_WALLET_EXPORT void wallet_batch_free(wallet_batch *batch);

/* The number of changes put into the batch. */
KUVO_WALLET_EXPORT size_t wallet_batch_size(const wallet_batch *batch);

/* Adds an entry whose value is these bytes (copied into the batch). Flags:
 * WALLET_REPLACE replaces every entry of the key (when it is held once
 * with exactly these bytes, nothing changes: WALLET_CHANGE_UNCHANGED);
 * WALLET_NEW_KEY adds only where no entry holds the key
 * (WALLET_CHANGE_HELD otherwise); WALLET_PATH_KEY refuses a key that is no
 * path key; WALLET_BASE_NAME_FALLBACK with WALLET_REPLACE replaces the
 * entry of the key's base name when the wallet has none of the key itself.
 * WALLET_INVALID_ARGUMENT for a NULL pointer, key size 0 or unknown flags. */
KUVO_WALLET_EXPORT int wallet_batch_add(wallet_batch *batch, const void *key, uint32_t key_size,
                                        const void *value, uint32_t value_size, unsigned flags);

/* Adds an entry whose value is what fd delivers from its offset on, read
 * when the batch is applied: a regular file up to the size it has then (a
 * file that ends earlier fails the save, WALLET_CHANGE_FAILED; bytes it
 * gains meanwhile are not taken); anything else (a pipe, a terminal, a file
 * that reports size 0) to its end, held meanwhile in a spool beside the
 * wallet that only the engine can read (encrypted under a key it forgets).
 * The descriptor stays the caller's and must stay open until the batch
 * is applied. Flags as wallet_batch_add. */
KUVO_WALLET_EXPORT int wallet_batch_add_from_fd(wallet_batch *batch, const void *key,
                                                uint32_t key_size, int fd, unsigned flags);

/* Adds an entry of value_size bytes read from the descriptor `opener`
 * gives when the save comes to it (and closed right after); fewer bytes
 * fail the save (WALLET_CHANGE_FAILED). Flags as wallet_batch_add. */
KUVO_WALLET_EXPORT int wallet_batch_add_from_opener(wallet_batch *batch, const void *key,
                                                    uint32_t key_size, uint32_t value_size,
                                                    wallet_value_opener opener, void *user_data,
                                                    unsigned flags);

/* Removes the first entry with this key (WALLET_CHANGE_MISSING when there
 * is none). WALLET_BASE_NAME_FALLBACK: the entry of the key's base name
 * where the wallet has none of the key itself and holds no path keys (in
 * a wallet of trees a path names exactly that entry, as for
 * wallet_extract_entry_ex). */
KUVO_WALLET_EXPORT int wallet_batch_remove(wallet_batch *batch, const void *key, uint32_t key_size,
                                           unsigned flags);

/* Gives the first entry with this key the key new_key where it stands.
 * With WALLET_REPLACE every entry holding new_key goes first; without,
 * such an entry leaves everything as it is (WALLET_CHANGE_HELD).
 * WALLET_BASE_NAME_FALLBACK as for wallet_batch_remove. */
KUVO_WALLET_EXPORT int wallet_batch_rename(wallet_batch *batch, const void *key, uint32_t key_size,
                                           const void *new_key, uint32_t new_key_size,
                                           unsigned flags);

/* Sets the tree item of item->kind and item->name (wallet_item), replacing
 * one held already (WALLET_CHANGE_UNCHANGED when it is held as given); the
 * bytes are copied. WALLET_INVALID_ARGUMENT as for wallet_set_item. Items
 * and entries change together as on a handle: removing the last entry of
 * a key removes its file item, renaming it renames the item; a wallet
 * left with items is written as version 201, one without as 200. */
KUVO_WALLET_EXPORT int wallet_batch_set_item(wallet_batch *batch, const wallet_item *item);

/* Removes the item of this kind and name (WALLET_CHANGE_MISSING when there
 * is none). */
KUVO_WALLET_EXPORT int wallet_batch_remove_item(wallet_batch *batch, int kind, const void *name,
                                                uint32_t name_size);

/* Re-keys the wallet with a new password (the same salt), its key derived
 * as the options' key_derivation says (NULL options or derivation: as the
 * wallet's is). */
KUVO_WALLET_EXPORT int wallet_batch_change_password(wallet_batch *batch, const char *password,
                                                    size_t password_length,
                                                    const wallet_options *options);

/* Sets the notice told when the save has waited about a second for another
 * writer of the wallet (as wallet_set_wait_notice). */
KUVO_WALLET_EXPORT int wallet_batch_set_wait_notice(wallet_batch *batch, wallet_wait_notice notice,
                                                    void *user_data);

/* Applies the batch to its wallet file, once: under the file's lock
 * (convention 9; a file replaced or changed since wallet_batch_open, by a
 * writer the save waited for, say, gives WALLET_CHANGED_ELSEWHERE and
 * nothing is written), the old file read and decrypted once, the changes made as its
 * records pass, and the new file written beside it, flushed and renamed
 * into place. The old file's tag is compared on the way: a mismatch
 * (WALLET_DECRYPT_FAILED) or a change of the old file while it was read
 * (WALLET_CHANGED_ELSEWHERE) discards the new file and leaves the old one.
 * When no change changes anything the file is only checked, and nothing is
 * written. Each change's outcome is then known (wallet_batch_outcome).
 * Statuses: those of wallet_open_ex for a wallet that could not be read,
 * and of wallet_close; the progress of the batch's options is told of the
 * bytes spooled (of total 0), then of the bytes written as a handle's save
 * tells them, and may cancel (WALLET_CANCELLED: the old wallet stays). A
 * memory of a few MiB serves a wallet of any size. The replaced file's
 * lock is released when the call returns, and its space is given back by
 * the kernel shortly after (its last descriptor handed to an io_uring that
 * is then closed), so that the call need not wait for that. */
KUVO_WALLET_EXPORT int wallet_batch_apply(wallet_batch *batch);

/* 1 when the batch's save had begun writing the new file (a failure from
 * then on is the save's), 0 when it failed in reading the wallet. */
KUVO_WALLET_EXPORT int wallet_batch_began_writing(const wallet_batch *batch);

/* The outcome of change `index` (0 for the first put) and, for
 * WALLET_CHANGE_FAILED, the errno of its failure in *error_out (unless
 * NULL); -1 for an index past the batch's end. */
KUVO_WALLET_EXPORT int wallet_batch_outcome(const wallet_batch *batch, size_t index,
                                            int *error_out);

/* ---- Where wallets live ---------------------------------------------- */

/* Formats the application's wallet directory (ending in "/") into buffer with
 * snprintf semantics and returns the full length, or -1 if there is no home
 * directory or application_name is NULL. A NULL buffer with size 0 asks for
 * the length alone; a NULL buffer with any other size gives
 * WALLET_INVALID_ARGUMENT (no path is as short as 10). */
KUVO_WALLET_EXPORT int wallet_directory_path(char *buffer, size_t size,
                                             const char *application_name);

/* 0 if the wallet file exists, nonzero otherwise (10 for a NULL argument). */
KUVO_WALLET_EXPORT int wallet_exists(const char *wallet_name, const char *application_name);

/* Deletes the wallet file (a symbolic link at its name: the link), under the
 * lock of convention 9. WALLET_OK also when there is no such wallet;
 * WALLET_FILE_OPEN_FAILED when the file is there and was not removed;
 * WALLET_INVALID_ARGUMENT for a NULL or unusable name. */
KUVO_WALLET_EXPORT int wallet_remove(const char *wallet_name, const char *application_name);

/* The names of the application's wallets, or NULL when there are none or the
 * directory cannot be read (then *count_out is untouched). The caller frees
 * each name, then the array; the array has *count_out slots, no terminator. */
KUVO_WALLET_EXPORT char **wallet_list(const char *application_name, int *count_out);

/* ---- Standalone files ------------------------------------------------ */

/* Encrypts source_path into a new file destination_path (never overwritten),
 * reporting progress. The destination appears under its name only once it
 * is complete and flushed to disk: any failure (a write error, a file-size
 * limit, a name taken meanwhile) leaves nothing there. A cancelled run
 * returns WALLET_OK and publishes the part written so far (without a
 * trailer unless every block was written: wallet_decrypt_file refuses such a
 * part, as it refused a cut file before). A NULL callback gives
 * WALLET_INVALID_ARGUMENT and creates nothing. A failed write, whichever
 * thread made it, gives WALLET_FILE_OPEN_FAILED with that write's errno
 * (EFBIG beyond a file-size limit, ENOSPC on a full disk). The source must
 * be a regular file (its length goes into the header first): anything else
 * gives WALLET_FILE_OPEN_FAILED and creates nothing. A regular file that
 * reports a size of 0 (the kernel's /proc files) is read to its end into
 * memory first, up to 4 GiB - 1 bytes. A read of the source that fails
 * gives WALLET_ENCRYPT_FAILED with that read's errno (EFBIG past the 4 GiB
 * - 1 of a file that reports no size). */
KUVO_WALLET_EXPORT int wallet_encrypt_file(const char *password, size_t password_length,
                                           const char *source_path, const char *destination_path,
                                           wallet_progress_callback callback, void *user_data);

/* As wallet_encrypt_file, with options (convention 18) in place of the
 * percent callback: the key derived as key_derivation says (convention 17;
 * parameters outside the ranges of wallet_key_derivation are
 * WALLET_INVALID_ARGUMENT, before anything is created); progress (NULL
 * allowed) told of the source's bytes encrypted, of its length. Unlike a
 * cancelled wallet_encrypt_file, a cancel gives WALLET_CANCELLED and
 * leaves nothing at destination_path. No flags; path is not used.
 * Since 1.2.0. */
KUVO_WALLET_EXPORT int wallet_encrypt_file_ex(const char *password, size_t password_length,
                                              const char *source_path, const char *destination_path,
                                              const wallet_options *options);

/* Decrypts a file made by wallet_encrypt_file into a new file
 * destination_path; WALLET_WRONG_PASSWORD creates nothing, and neither does
 * a cut or damaged container, nor a wallet (its header counts entries):
 * WALLET_DECRYPT_FAILED. The plaintext is
 * written unnamed and gets its name only once the tag matched (convention
 * 16), so no decrypted part is left on disk. A cancelled run still reads
 * and checks the rest of the file before it publishes the part written.
 * Otherwise as wallet_encrypt_file. */
KUVO_WALLET_EXPORT int wallet_decrypt_file(const char *password, size_t password_length,
                                           const char *source_path, const char *destination_path,
                                           wallet_progress_callback callback, void *user_data);

/* As wallet_decrypt_file, with options (convention 18) in place of the
 * percent callback: WALLET_TRUST_LEGACY decrypts a container without a
 * trailer, unchecked; progress (NULL allowed) told of the plaintext's
 * bytes decrypted, of its length. A cancel gives WALLET_CANCELLED and
 * leaves nothing at destination_path. path is not used. Since 1.2.0. */
KUVO_WALLET_EXPORT int wallet_decrypt_file_ex(const char *password, size_t password_length,
                                              const char *source_path, const char *destination_path,
                                              const wallet_options *options);

/* As wallet_encrypt_file_ex, between descriptors that stay the caller's:
 * the plaintext is the regular file open at source_fd, read at its offsets
 * from 0 to the length it has at the start (its offset does not move); the
 * container goes to destination_fd, an empty regular file opened for
 * writing and not with O_APPEND (a file without a name yet, as O_TMPFILE
 * or memfd_create make), written at its offsets from 0 on. Nothing is
 * named or published: on any status but WALLET_OK what destination_fd
 * holds is not the container. A negative descriptor is
 * WALLET_INVALID_ARGUMENT. No flags; path is not used. Since 1.2.0. */
KUVO_WALLET_EXPORT int wallet_encrypt_descriptor_ex(const char *password, size_t password_length,
                                                    int source_fd, int destination_fd,
                                                    const wallet_options *options);

/* As wallet_decrypt_file_ex, between descriptors as
 * wallet_encrypt_descriptor_ex takes them: the container is the regular
 * file open at source_fd, the plaintext goes to destination_fd. Under a
 * trailer WALLET_OK means that the tag matched; on any other status what
 * destination_fd holds is not the plaintext and must not be used (give the
 * file a name, or hand its bytes on, only after WALLET_OK). Flags and path
 * as wallet_decrypt_file_ex. Since 1.2.0. */
KUVO_WALLET_EXPORT int wallet_decrypt_descriptor_ex(const char *password, size_t password_length,
                                                    int source_fd, int destination_fd,
                                                    const wallet_options *options);

/* The first names of wallet_encrypt_file, wallet_decrypt_file and
 * wallet_progress_callback, kept so that programs written for them build
 * and run unchanged: the same functions under the same contracts. They are
 * generic names that another library or the program itself may also use; a
 * program that defines KUVO_WALLET_NO_SHORT_NAMES before including this
 * header sees only the wallet_ names, and a program linked to the static
 * library then gets none of the short ones. */
#ifndef KUVO_WALLET_NO_SHORT_NAMES
typedef wallet_progress_callback progress_callback;
KUVO_WALLET_EXPORT int encrypt_file(const char *password, size_t password_length,
                                    const char *source_path, const char *destination_path,
                                    wallet_progress_callback callback, void *user_data);
KUVO_WALLET_EXPORT int decrypt_file(const char *password, size_t password_length,
                                    const char *source_path, const char *destination_path,
                                    wallet_progress_callback callback, void *user_data);
#endif

/* ---- The library ---------------------------------------------------- */

/* A short English phrase for a status code, in static storage; "unknown
 * status" for a value that is none. Never NULL. */
KUVO_WALLET_EXPORT const char *wallet_status_string(int status);

/* The loaded library's version, "MAJOR.MINOR.PATCH", in static storage. */
KUVO_WALLET_EXPORT const char *wallet_library_version(void);

/* Removes every temporary file the engine is writing at this moment: a
 * save's temporary (the wallet file's name and ".tmp") before it replaces
 * the wallet, and the hidden name (".NAME.PID.N.tmp" beside NAME) under
 * which a new file is written where the file system makes no unnamed files
 * (exFAT, FAT, many FUSE mounts). Files already in place are left alone.
 * Async-signal-safe: for the handler of a terminating signal, which then
 * ends the process; an operation still running would fail. */
KUVO_WALLET_EXPORT void wallet_remove_temporary_files(void);

#ifdef __cplusplus
}
#endif

#endif /* KUVO_WALLET_H */
