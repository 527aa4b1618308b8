// What a terminating signal must not leave behind: temporary files that
// hold part of a file's plaintext or of a wallet (the program's own and the
// engine's), a progress line on the screen, a terminal with its echo off.
// One handler, set up in main for the whole run, puts all of them right and
// then lets the signal end the program as it would have.
#pragma once

#include <termios.h>

#include <vector>

// Every signal that can be caught and whose default action ends the process.
std::vector<int> terminating_signals();

// Handles every terminating signal that is not ignored: one the user chose
// to ignore (nohup, a background job) stays ignored. Called once, first
// thing in main.
void clean_up_on_terminating_signals();

// While it lives, echo is off on `terminal`: a terminating signal first
// gives the terminal `attributes` back.
class EchoRestoredOnSignal {
public:
    EchoRestoredOnSignal(int terminal, const termios &attributes);
    ~EchoRestoredOnSignal();
    EchoRestoredOnSignal(const EchoRestoredOnSignal &) = delete;
    EchoRestoredOnSignal &operator=(const EchoRestoredOnSignal &) = delete;
};
