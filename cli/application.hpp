#pragma once

// The application name given to every engine call; it selects the wallet
// directory and is the program name shown in the help text.
inline constexpr char APPLICATION_NAME[] = "kuvo_wallet-cli";
