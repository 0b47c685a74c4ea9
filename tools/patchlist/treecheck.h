// `patchlist check`: a published update tree fetched as a launcher fetches it
// (the transfers' own functions, so the same limits, headers and schemes),
// and every answer compared with what the list says: the list and, with a
// public key, its signature; every listed file's length and MD5; both base
// archives' size, MD5 and contents (archivecheck.h); every control file's
// length, MD5 and the file it describes. Given the list players have now: the
// packs that changed at the same length with their index unchanged (players
// who have the old bytes keep them), and a signature older than that list's.
//
// Runs its transfers on worker threads and returns when they have ended.
// Nothing here throws but std::bad_alloc: what is wrong comes back as problems.
#pragma once

#include "listsignature.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

// A public key the check trusts, with the name messages give it (its file).
struct TrustedKey {
    QString name;
    ListPublicKey key;
};

struct TreeCheckRequest {
    QString baseUrl;          // the folder holding pl.txt, with or without a trailing "/"
    // The signature must be by one of these, as for a launcher built with
    // them (by key id); empty: the signature is not checked.
    std::vector<TrustedKey> publicKeys;
    int jobs = 4;             // transfers at the same time
    QByteArray caBundle;      // PEM text of the only trusted authorities; empty: the transfers' default
    // The list players have now, by the name messages give it: its packs
    // tell which changes reach them, its signing time whether launchers that
    // accepted it take the new list.
    std::optional<QByteArray> previousList;
    std::optional<qint64> previousSignedAt;
    QString previousName;
};

// One thing a launcher would find wrong.
struct TreeProblem {
    QString url;
    QString expected;
    QString got;
};

struct TreeCheckReport {
    std::vector<TreeProblem> problems;  // the list's first, then in list order
    qsizetype files = 0;                // listed client files
    qint64 fileBytes = 0;               // their listed lengths
    qsizetype archives = 0;             // base archives checked
    qint64 archiveBytes = 0;
    qsizetype controlFiles = 0;         // [Delta] entries
    // The signature, when one of the keys accepted it: that key's name and
    // the signing time its trusted comment carries.
    std::optional<QString> signedBy;
    std::optional<qint64> signedAt;
    // Not problems, but for the operator: the given keys that did not sign
    // the list, whose launchers (if built with that key alone) refuse it.
    QStringList notes;
    bool ok() const { return problems.empty(); }
};

// Called on the caller's thread about five times a second while transfers
// run, and once at the end: items (files, archives, control files) done and
// in all, and the listed bytes of the items done and in all.
using TreeCheckProgress = std::function<void(qsizetype done, qsizetype total, qint64 bytesDone, qint64 bytesTotal)>;

// The whole check. curl_global_init must have been called.
TreeCheckReport checkPublishedTree(const TreeCheckRequest &request, const TreeCheckProgress &progress = {});

// "<url>: expected <expected>; got <got>" for one line of the report.
QString treeProblemLine(const TreeProblem &problem);

// The report's closing line: what was checked, and "no problem", "1 problem"
// or "N problems".
QString treeSummaryLine(const TreeCheckReport &report);
