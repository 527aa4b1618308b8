// The first names of wallet_encrypt_file and wallet_decrypt_file, for the
// programs written for them. They live in an object of their own: a program
// linked to the static library takes this object only if it calls them, so
// one that has an encrypt_file of its own links without a clash.
#include "kuvo/wallet.h"

extern "C" {

int encrypt_file(const char *password, size_t password_length, const char *source_path,
                 const char *destination_path, wallet_progress_callback callback, void *user_data) {
    return wallet_encrypt_file(password, password_length, source_path, destination_path, callback,
                               user_data);
}

int decrypt_file(const char *password, size_t password_length, const char *source_path,
                 const char *destination_path, wallet_progress_callback callback, void *user_data) {
    return wallet_decrypt_file(password, password_length, source_path, destination_path, callback,
                               user_data);
}

}  // extern "C"
