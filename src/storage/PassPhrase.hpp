#pragma once

#include <functional>
#include <stdexcept>
#include <string>

namespace vesk {

class TIMDatabase;

// Why a pass phrase change did not start; nothing was changed.
class EPassPhraseRefused : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct TPassPhraseChange {
    int Count = 0;           // stored passwords re-encrypted
    bool Resumed = false;    // an interrupted change was finished instead of starting a new one
    std::string ConfFile;    // the vesk.conf that holds the phrase
    std::string PassPhrase;  // the phrase now in force (a secret: never show or log it)
};

// True when $VESK_CIPHER_PASSPHRASE gives the pass phrase (it wins over vesk.conf).
bool PassPhraseFromEnvironment();

// Throws EPassPhraseRefused when a password stored now would be encrypted with the built-in
// phrase because the home's vesk.conf is missing, is no file or names no CipherPassPhrase (and
// the environment gives none).
void RequireConfiguredPassPhrase(const std::string& home);

// Re-encrypts every stored password (accounts and SOCKS) under a new pass phrase, so that no
// step can lose them:
//  1. vesk.conf must be a file naming the phrase in force, and that phrase must open every
//     stored password; otherwise EPassPhraseRefused before anything is written.
//  2. The new phrase goes into vesk.conf as PendingCipherPassPhrase beside the old one. From
//     here on every reader tries both, and new passwords are stored under the new one.
//  3. One transaction re-encrypts every password under the new phrase and commits.
//  4. vesk.conf keeps the new phrase alone.
// A run that finds a pending phrase (an earlier run stopped after step 2) finishes that change
// from step 3 instead of starting another, and newPhrase is not asked. newPhrase is called
// only after the checks; it may throw to stop. Killing the process between any two steps
// leaves every password readable. The whole change holds a lock on the home (data/
// passphrase.lock), so changes started together run one after the other; one that waits longer
// than 10 s is refused with nothing changed.
TPassPhraseChange ChangePassPhrase(TIMDatabase& database, const std::string& home,
                                   const std::function<std::string()>& newPhrase);

}  // namespace vesk
