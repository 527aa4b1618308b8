/* A stand-in for the engine as 1.0.0 and 1.1.0 shipped it, without symbol
 * versions: only the functions old_program.c calls, doing nothing. A
 * program linked to it references those names without a version, as the
 * programs built then do. */
int wallet_format_version(void) { return -1; }
int wallet_extract_entry(void) { return -1; }
int encrypt_file(void) { return -1; }
