#include "progress.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iterator>
#include <optional>
#include <utility>

#include "posix_file.hpp"

namespace {

constexpr auto kQuietFor = std::chrono::milliseconds(1000);  // short work shows nothing
constexpr auto kRedrawEvery = std::chrono::milliseconds(200);

// Whether a line is on the screen now; there is one standard error. A
// signal handler reads it too.
std::atomic<bool> line_drawn{false};

constexpr char kEraseLine[] = "\r\033[K";  // to the line's start, then clear it

// The line of the derivation under way: one at a time, from its first
// report to its last.
std::optional<ProgressLine> derivation_line;

// The line the open wallet's work shows now, if any; the program opens one
// wallet at a time.
HandleProgress *handle_line = nullptr;

std::string human(double amount, ProgressLine::Unit unit) {
    char text[32];
    if (unit == ProgressLine::Unit::kFiles) {
        std::snprintf(text, sizeof text, "%.0f files", amount);
        return text;
    }
    static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    size_t at = 0;
    // Stops at the last unit, so larger amounts stay in TiB; 1536 bytes become "1.5 KiB".
    while (amount >= 1024 && at + 1 < std::size(units)) {
        amount /= 1024;
        ++at;
    }
    std::snprintf(text, sizeof text, at == 0 ? "%.0f %s" : "%.1f %s", amount, units[at]);
    return text;
}

std::string duration(double seconds) {
    char text[32];
    // Rounded before the unit is chosen, so 59.6 seconds reads "1 min 0 s" and not "60 s".
    const auto whole = static_cast<long long>(seconds + 0.5);
    if (whole < 60) {
        std::snprintf(text, sizeof text, "%lld s", whole);
    } else if (whole < 3600) {
        std::snprintf(text, sizeof text, "%lld min %lld s", whole / 60, whole % 60);
    } else {
        std::snprintf(text, sizeof text, "%lld h %lld min", whole / 3600, whole / 60 % 60);
    }
    return text;
}

// The terminal's width, so that the line never wraps (a wrapped line could
// not be erased by going back to its start).
size_t columns() {
    winsize size{};
    // A width of 0 or 1 is not used, so the caller can subtract one and still have room.
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1) return size.ws_col;
    return 80;
}

// Cuts `line` to `width` characters, never inside a UTF-8 sequence (the
// names in it are safe_name's: valid UTF-8, no control characters).
void fit(std::string &line, size_t width) {
    size_t characters = 0;
    for (size_t at = 0; at < line.size(); ++at) {
        // Continuation bytes (10xxxxxx) are not counted, so the cut falls on the first byte of a
        // character.
        if ((static_cast<unsigned char>(line[at]) & 0xC0) == 0x80) continue;
        if (++characters > width) {
            line.resize(at);
            return;
        }
    }
}

}  // namespace

ProgressLine::ProgressLine(std::string what, Unit unit)
    : what_(std::move(what)), unit_(unit), terminal_(::isatty(STDERR_FILENO) == 1) {}

ProgressLine::~ProgressLine() { erase_progress_line(); }

int ProgressLine::told(uint64_t done, uint64_t total, void *line) {
    static_cast<ProgressLine *>(line)->show(done, total);
    return 0;
}

std::string ProgressLine::text(uint64_t done, uint64_t total, double seconds) const {
    std::string line = what_ + ": " + human(static_cast<double>(done), unit_);
    if (total != 0) line += " of " + human(static_cast<double>(total), unit_);
    // Work done before the first report is left out of the rate. With a start at 0, 50 of 200 MiB
    // after 5 seconds gives 10.0 MiB/s and "15 s left".
    const double rate = seconds > 0 ? static_cast<double>(done - done_at_start_) / seconds : 0;
    line += ", " + human(rate, unit_) + "/s";
    if (total > done && rate > 0)
        line += ", " + duration(static_cast<double>(total - done) / rate) + " left";
    return line;
}

void ProgressLine::show(uint64_t done, uint64_t total) {
    if (!terminal_) return;
    const Clock::time_point now = Clock::now();
    // A count below the starting one begins the measurement anew; otherwise the unsigned
    // subtraction in text would wrap round.
    if (!begun_ || done < done_at_start_) {
        begun_ = true;
        began_ = now;
        done_at_start_ = done;
        return;
    }
    if (now - began_ < kQuietFor || now - drawn_ < kRedrawEvery) return;
    drawn_ = now;
    std::string line = text(done, total, std::chrono::duration<double>(now - began_).count());
    // One column stays free, so the cursor does not reach the edge and wrap.
    fit(line, columns() - 1);
    // Whatever standard output holds comes first, as before a message.
    std::fflush(stdout);
    // The return overwrites the old line in place, and the escape clears what a longer one left
    // behind.
    std::fprintf(stderr, "\r%s\033[K", line.c_str());
    std::fflush(stderr);
    line_drawn = true;
}

HandleProgress::HandleProgress(std::string what)
    : line_(std::move(what), ProgressLine::Unit::kBytes), outer_(handle_line) {
    handle_line = this;
}

HandleProgress::~HandleProgress() { handle_line = outer_; }

int HandleProgress::told(uint64_t done, uint64_t total, void *) {
    if (handle_line != nullptr) handle_line->line_.show(done, total);
    return 0;
}

namespace {

// More work than a key of the program's own parameters costs.
bool asks_for_more(const wallet_key_derivation &derivation) {
    return derivation.passes > WALLET_ARGON2ID_PASSES ||
           derivation.memory_kib > WALLET_ARGON2ID_MEMORY_KIB;
}

void announce(const wallet_key_derivation &derivation) {
    erase_progress_line();
    std::string notice = "deriving the key: " + std::to_string(derivation.passes) +
                         (derivation.passes == 1 ? " pass" : " passes") + " over " +
                         human(static_cast<double>(derivation.memory_kib) * 1024,
                               ProgressLine::Unit::kBytes) +
                         "\n";
    // Whatever standard output holds comes first, as before a message.
    std::fflush(stdout);
    std::fputs(notice.c_str(), stderr);
    std::fflush(stderr);
}

}  // namespace

int show_derivation(const wallet_key_derivation *derivation, uint64_t done, uint64_t total,
                    void *) {
    if (done == 0) {
        derivation_line.emplace("deriving the key", ProgressLine::Unit::kBytes);
        // The line's second of quiet counts from here, the notice's time in it.
        derivation_line->show(done, total);
        if (::isatty(STDERR_FILENO) == 1 && asks_for_more(*derivation)) announce(*derivation);
        return 0;
    }
    if (derivation_line) derivation_line->show(done, total);
    if (done >= total) derivation_line.reset();
    return 0;
}

void erase_progress_line() {
    if (!line_drawn) return;
    std::fputs(kEraseLine, stderr);
    std::fflush(stderr);
    line_drawn = false;
}

void erase_progress_line_at_signal() {
    // Standard error is unbuffered: nothing of the line waits in stdio.
    if (line_drawn.load()) kuvo::write_full(STDERR_FILENO, kEraseLine, sizeof kEraseLine - 1);
}
