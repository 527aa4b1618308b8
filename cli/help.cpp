#include "help.hpp"

#include <kuvo/wallet.h>

#include <cstdio>

namespace {

constexpr char kVersionBlock[] =
    "version  : " KUVO_WALLET_VERSION_STRING "\n"
    "copyright: Copyright (c) 2026 the kuvo_wallet developers\n"
    "license  : MIT License, see the LICENSE file that comes with the program";

constexpr char kDescription[] =
    "\n\nThis is a simple tool for secure storage of files in a wallet.Added files to the wallet\n"
    "will be stored in a secured file located at "
    "\"~/.config/kuvo/wallets/kuvo_wallet-cli/YYY.kvw\" where YYY is\n"
    "wallet name\n\n";

constexpr char kUsage[] =
    "To add a file to a wallet,run            : kuvo_wallet-cli --add    <path to file>\n"
    "To delete a file in a wallet,run         : kuvo_wallet-cli --delete <file name>\n"
    "To get a file from the wallet,run        : kuvo_wallet-cli --get    <file name>\n"
    "To add all files in a folder,run         : kuvo_wallet-cli --add-all <folder path>\n"
    "To get a list of files in the wallet,run : kuvo_wallet-cli --list\n"
    "To get all files from the wallet,run     : kuvo_wallet-cli --get-all";

constexpr char kWalletsLine[] =
    "To get a list of wallets,run             : kuvo_wallet-cli --wallets\n";

}  // namespace

void print_help() {
    std::printf("\n%s%s\n%s\n%s", kVersionBlock, kDescription, kUsage, kWalletsLine);
}
