#include "change_set.hpp"

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "application.hpp"
#include "console.hpp"
#include "progress.hpp"

ChangeSet::~ChangeSet() { wallet_batch_free(batch_); }

void ChangeSet::report_last(Report report) {
    steps_.push_back(
        {static_cast<long>(wallet_batch_size(batch_)) - 1, std::move(report), {}, false});
}

void ChangeSet::say_in_order(std::function<void()> say, bool failed) {
    steps_.push_back({-1, nullptr, std::move(say), failed});
}

void ChangeSet::say_in_order(std::string message, bool failed) {
    say_in_order([message = std::move(message)] { say(message.c_str()); }, failed);
}

namespace {

// Runs one walk of the wallet's file (`walk` takes the call's options)
// under a line of its own, and says why it failed.
template <class Walk>
int walk_file(const WalletCredentials &wallet, unsigned flags, Walk walk) {
    errno = 0;
    ProgressLine reading("reading wallet", ProgressLine::Unit::kBytes);
    const wallet_options options = options_for(wallet, flags, ProgressLine::told, &reading);
    const int status = walk(options);
    if (status == WALLET_OK) return 0;
    report_open_failure(status, errno, wallet);
    return 1;
}

}  // namespace

int ChangeSet::walk_entries(wallet_entry_visitor visit, void *data) const {
    if (creating_) return 0;
    return walk_file(wallet_, flags_, [&](const wallet_options &options) {
        return wallet_walk_entries_ex(wallet_.password.text, wallet_.password.size(),
                                      wallet_name_of(wallet_), APPLICATION_NAME, visit, data,
                                      &options);
    });
}

int ChangeSet::walk_items(wallet_item_visitor visit, void *data) const {
    if (creating_) return 0;
    return walk_file(wallet_, flags_, [&](const wallet_options &options) {
        return wallet_walk_items_ex(wallet_.password.text, wallet_.password.size(),
                                    wallet_name_of(wallet_), APPLICATION_NAME, visit, data,
                                    &options);
    });
}

namespace {

// What a walk learns about one key: whether the wallet holds it, and
// whether it holds any key with a '/' (a wallet of trees).
struct KeyFacts {
    const Key &key;
    bool held = false;
    bool path_keys = false;
};

int note_key(void *data, const void *key, uint32_t key_size, uint32_t) {
    auto *facts = static_cast<KeyFacts *>(data);
    if (std::memchr(key, '/', key_size) != nullptr) facts->path_keys = true;
    facts->held = key_size == facts->key.size && std::memcmp(key, facts->key.name, key_size) == 0;
    return facts->held ? 1 : 0;  // held: it holds a path key too
}

}  // namespace

int ChangeSet::key_named_by(const char *argument, Key &key) const {
    key = key_of(argument);
    if (std::strchr(argument, '/') == nullptr) return 0;
    const Key whole{argument, static_cast<uint32_t>(std::strlen(argument) + 1)};
    KeyFacts facts{whole};
    if (walk_entries(note_key, &facts) != 0) return 1;
    if (!facts.path_keys) return 0;
    if (!facts.held) {
        say_about("file not found in the wallet", argument);
        return 1;
    }
    key = {argument, whole.size, wallet_is_path_key(argument, whole.size) != 0, true};
    return 0;
}

bool ChangeSet::tell_outcomes() const {
    bool whole = true;
    for (const Step &step : steps_) {
        if (step.change < 0) {
            step.say();
            whole = whole && !step.failed;
            continue;
        }
        int error = 0;
        const int outcome = wallet_batch_outcome(batch_, static_cast<size_t>(step.change), &error);
        whole = step.report(outcome, error) != Result::kFailed && whole;
    }
    return whole;
}

bool ChangeSet::tell_failed_change() const {
    for (const Step &step : steps_) {
        int error = 0;
        if (step.change >= 0 && wallet_batch_outcome(batch_, static_cast<size_t>(step.change),
                                                     &error) == WALLET_CHANGE_FAILED) {
            step.report(WALLET_CHANGE_FAILED, error);
            return true;
        }
    }
    return false;
}

namespace {

// The line of a save: standard input spooled first (told of total 0) has
// a line of its own, then the bytes written are "saving wallet".
class SaveProgress {
public:
    static int told(uint64_t done, uint64_t total, void *data) {
        auto *progress = static_cast<SaveProgress *>(data);
        const bool spooling = total == 0 && progress->spooled_ != nullptr;
        const char *what = spooling ? progress->spooled_ : "saving wallet";
        if (!progress->line_ || progress->what_ != what) {
            progress->line_.reset();
            progress->line_.emplace(what, ProgressLine::Unit::kBytes);
            progress->what_ = what;
        }
        progress->line_->show(done, total);
        return 0;
    }

    // What the line of a spool says (none: a spool is shown as the save).
    void spooling(const char *what) { spooled_ = what; }
    void end() { line_.reset(); }

private:
    const char *spooled_ = nullptr;
    const char *what_ = nullptr;
    std::optional<ProgressLine> line_;
};

// A wallet that is missing is made by the save (WALLET_CREATE); one that
// another program created meanwhile is the wallet asked for, and is
// changed as one that was there. 0 with `batch` set, or 1 after saying
// why not.
int open_batch(WalletCredentials &wallet, const Options &options, SaveProgress &progress,
               wallet_batch *&batch, unsigned &flags, bool &creating) {
    if (wallet.missing) {
        errno = 0;
        wallet_options creation = options_for(wallet, WALLET_CREATE, SaveProgress::told, &progress);
        creation.key_derivation = chosen_key_derivation(options);
        const int status = wallet_batch_open(&batch, wallet.password.text, wallet.password.size(),
                                             wallet_name_of(wallet), APPLICATION_NAME, &creation);
        creating = status == WALLET_OK;
        if (creating) return 0;
        if (status != WALLET_ALREADY_EXISTS) {
            report_create_failure(status, errno);
            return 1;
        }
    }
    const int status = read_trusting_as_told(options, "wallet", [&](unsigned tried) {
        flags = tried;
        errno = 0;
        const wallet_options opened = options_for(wallet, tried, SaveProgress::told, &progress);
        return wallet_batch_open(&batch, wallet.password.text, wallet.password.size(),
                                 wallet_name_of(wallet), APPLICATION_NAME, &opened);
    });
    if (status == WALLET_OK) return 0;
    report_open_failure(status, errno, wallet);
    return 1;
}

// Says why a save that wrote nothing failed: a change whose value could
// not be read; a wallet made by it that could not be; a password whose key
// could not be derived; an old wallet that is not what was saved, which an
// opening would have said; or the save's own failure (another program
// changed the wallet meanwhile, the disk failed).
void report_failed_save(const ChangeSet &changes, int status, int error, bool creating,
                        const WalletCredentials &wallet) {
    if (changes.tell_failed_change()) return;
    if (creating) {
        report_create_failure(status, error);
    } else if (status == WALLET_KEY_DERIVATION_FAILED) {
        say("failed to change password");
    } else if (status != WALLET_DECRYPT_FAILED && status != WALLET_NO_TRAILER &&
               (wallet_batch_began_writing(changes.batch()) ||
                status == WALLET_CHANGED_ELSEWHERE)) {
        say("failed to save wallet");
    } else {
        report_open_failure(status, error, wallet);
    }
}

}  // namespace

int with_changes(const Invocation &invocation, Handler handler) {
    const Options &options = invocation.options;
    WalletCredentials wallet;
    if (ask_for_wallet(wallet, options, MissingWallet::kWithCommand) != 0) return 1;
    SaveProgress progress;
    wallet_batch *batch = nullptr;
    unsigned flags = 0;
    bool creating = false;
    if (open_batch(wallet, options, progress, batch, flags, creating) != 0) return 1;
    ChangeSet changes(batch, wallet, flags, creating);
    Invocation on_wallet{options, invocation.arguments, nullptr, flags != 0, invocation.input};
    on_wallet.changes = &changes;
    const int gathered = handler(on_wallet);
    // Nothing to change, and the command has failed already: a wallet
    // that exists is left alone (one being made is made, empty).
    if (gathered != 0 && changes.empty() && !creating) {
        changes.tell_outcomes();
        return 1;
    }
    if (options.from_stdin) progress.spooling("reading standard input");
    wallet_batch_set_wait_notice(batch, say_waiting, nullptr);
    errno = 0;
    const int status = wallet_batch_apply(batch);
    const int error = errno;
    progress.end();
    if (status == WALLET_OK) return changes.tell_outcomes() && gathered == 0 ? 0 : 1;
    if (status == WALLET_SAVED_UNFLUSHED) {
        changes.tell_outcomes();
        say((std::string("wallet saved, but its folder could not be flushed: ") +
             std::strerror(error))
                .c_str());
        return 1;
    }
    report_failed_save(changes, status, error, creating, wallet);
    return 1;
}
