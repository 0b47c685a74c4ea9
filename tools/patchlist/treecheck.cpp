#include "treecheck.h"

#include "archivecheck.h"
#include "archivemember.h"
#include "controlfile.h"
#include "errors.h"
#include "listname.h"
#include "listsignature.h"
#include "listsummary.h"
#include "listwriter.h"
#include "operatortext.h"
#include "partialfile.h"
#include "patchlist.h"
#include "sum.h"
#include "transfer.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <optional>

namespace {

// One thing to fetch and compare: a client file (with its control file when
// [Delta] lists one) or a base archive.
struct CheckItem {
    QString name;           // list name, or the archive's section
    QString url;
    qint64 length = 0;
    std::optional<QString> md5;  // as listed; a client file may have none
    QStringList markers;    // an archive's; empty for a client file
    bool isArchive = false;
    std::optional<FileValue> control;  // the [Delta] entry
};

QString sizeAndMd5(qint64 length, const std::optional<QString> &md5)
{
    return md5 ? QStringLiteral("%1 bytes with MD5 %2").arg(length).arg(*md5) : QStringLiteral("%1 bytes").arg(length);
}

QString fileDigest(const QString &path, QCryptographicHash::Algorithm algorithm)
{
    QFile file(path);
    QCryptographicHash hash(algorithm);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return QStringLiteral("(unreadable: %1)").arg(file.errorString());
    return QString::fromLatin1(hash.result().toHex());
}

// The control file of a client file that arrived as listed at path.
std::vector<TreeProblem> checkControlFile(const CheckItem &item, const QString &path,
                                          const TransferOptions &options)
{
    const QString url = item.url + QStringLiteral(".zsync");
    const FileValue &listed = *item.control;
    const QString expected = sizeAndMd5(listed.length, listed.digest);
    if (listed.length <= 0 || !listed.digest)
        return {{url, QStringLiteral("a [Delta] entry with a length and an MD5"),
                 QStringLiteral("\"%1\"").arg(listed.length)}};
    QByteArray bytes;
    const TransferResult fetched = fetchToMemoryBounded(url, listed.length, bytes, options);
    if (!fetched.isDone())
        return {{url, expected, fetched.cause}};
    const QString md5 = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
    if (bytes.size() != listed.length || md5 != *listed.digest)
        return {{url, expected, sizeAndMd5(bytes.size(), md5)}};
    ControlFile control;
    try {
        control = readControlFile(bytes);
    } catch (const UpdateError &e) {
        return {{url, QStringLiteral("a control file the launcher reads"), QString::fromUtf8(e.what())}};
    }
    // Launchers assemble what the control file describes and take it only
    // when it is the listed file: one for an older version costs every
    // player a whole fetch after the blocks.
    const QString sha1 = fileDigest(path, QCryptographicHash::Sha1);
    if (control.length != item.length || QString::fromLatin1(control.sha1) != sha1)
        return {{url, QStringLiteral("a control file of %1 (%2 bytes, SHA-1 %3)").arg(item.name).arg(item.length).arg(sha1),
                 QStringLiteral("one of %1 bytes with SHA-1 %2").arg(control.length).arg(QString::fromLatin1(control.sha1))}};
    return {};
}

std::vector<TreeProblem> checkClientFile(const CheckItem &item, const QString &scratch,
                                         const TransferOptions &options, TransferObserver &observer)
{
    const TransferResult fetched = fetchToFile(item.url, scratch, {item.length, item.md5}, &observer, options);
    const QString path = partialPath(scratch);
    std::vector<TreeProblem> problems;
    if (!fetched.isDone())
        problems.push_back({item.url, sizeAndMd5(item.length, item.md5), fetched.cause});
    else if (item.control)
        problems = checkControlFile(item, path, options);
    QFile::remove(path);
    return problems;
}

std::vector<TreeProblem> checkArchive(const CheckItem &item, const QString &scratch,
                                      const TransferOptions &options, TransferObserver &observer)
{
    const QString expected = sizeAndMd5(item.length, item.md5);
    if (!isAllowedTransferUrl(item.url))
        return {{item.url, QStringLiteral("a URL the launcher fetches archives from"),
                 QStringLiteral("a scheme it refuses")}};
    const TransferResult fetched = fetchAppend(item.url, scratch, item.length, &observer, options);
    std::vector<TreeProblem> problems;
    if (!fetched.isDone()) {
        problems.push_back({item.url, expected, fetched.cause});
    } else if (const qint64 size = QFileInfo(scratch).size(); size != item.length) {
        problems.push_back({item.url, expected, QStringLiteral("%1 bytes").arg(size)});
    } else if (const QString md5 = fileDigest(scratch, QCryptographicHash::Md5); md5 != item.md5) {
        problems.push_back({item.url, expected, sizeAndMd5(size, md5)});
    } else {
        for (const QString &problem : archiveProblems(scratch, item.markers, {}))
            problems.push_back({item.url, QStringLiteral("a base archive the launcher unpacks"), problem});
    }
    QFile::remove(scratch);
    return problems;
}

// The archive of one section; a problem instead when its keys cannot be read.
std::optional<CheckItem> archiveItem(const PatchList &list, const QString &section, const QStringList &markers,
                                     const QString &listUrl, std::vector<TreeProblem> &problems)
{
    try {
        const Section keys = list.section(section);
        CheckItem item{section, sectionValue(keys, QStringLiteral("download")), 0,
                       sectionValue(keys, QStringLiteral("hash")), markers, true, {}};
        bool isNumber = false;
        item.length = sectionValue(keys, QStringLiteral("size")).toLongLong(&isNumber);
        if (isNumber)
            return item;
        problems.push_back({listUrl, QStringLiteral("[%1] size as a number").arg(section),
                            sectionValue(keys, QStringLiteral("size"))});
    } catch (const UpdateError &e) {
        problems.push_back({listUrl, QStringLiteral("a [%1] section with size, hash and download").arg(section),
                            QString::fromUtf8(e.what())});
    }
    return std::nullopt;
}

// The client files [Files] lists, each with its [Delta] entry.
std::vector<CheckItem> fileItems(const PatchList &list, const QString &baseUrl, const QString &listUrl,
                                 bool isSigned, std::vector<TreeProblem> &problems)
{
    QHash<QString, FileValue> deltas;
    std::vector<CheckItem> items;
    try {
        if (list.hasSection(QStringLiteral("Delta"))) {
            for (const SectionEntry &entry : list.section(QStringLiteral("Delta")))
                deltas.insert(entry.key, splitEntryValue(entry.value));
        }
        const Section files = list.section(QStringLiteral("Files"));
        QStringList names;
        for (const SectionEntry &entry : files)
            names.append(entry.key);
        // A launcher refuses the later spelling; it is not fetched here either.
        QSet<qsizetype> twins;
        for (const NameCollision &collision : caseCollisions(names)) {
            problems.push_back({listUrl, QStringLiteral("names that are different files on Windows"),
                                QStringLiteral("\"%1\" and \"%2\"")
                                    .arg(printableListName(names[collision.earlier]),
                                         printableListName(names[collision.later]))});
            twins.insert(collision.later);
        }
        for (qsizetype index = 0; index < files.size(); ++index) {
            const SectionEntry &entry = files[size_t(index)];
            if (twins.contains(index))
                continue;
            const FileValue value = splitEntryValue(entry.value);
            const QString url = baseUrl + QStringLiteral("/client/") + QString::fromLatin1(encodeListName(entry.key));
            if (const std::optional<QString> refusal = listedNameRefusal(entry.key, QString())) {
                problems.push_back({listUrl, QStringLiteral("names the launcher accepts"),
                                    QStringLiteral("\"%1\": %2").arg(printableListName(entry.key), *refusal)});
                continue;
            }
            // A launcher that checks the signature takes no length without a digest.
            if (isSigned && !value.digest) {
                problems.push_back({listUrl, QStringLiteral("a digest for every file of a signed list"),
                                    QStringLiteral("\"%1\" with a length alone").arg(printableListName(entry.key))});
            }
            CheckItem item{entry.key, url, value.length, value.digest, {}, false, {}};
            if (const auto delta = deltas.constFind(entry.key); delta != deltas.cend())
                item.control = *delta;
            items.push_back(std::move(item));
        }
    } catch (const UpdateError &e) {
        problems.push_back({listUrl, QStringLiteral("[Files] and [Delta] the launcher reads"),
                            QString::fromUtf8(e.what())});
    }
    return items;
}

QString keyText(const TrustedKey &key)
{
    return QStringLiteral("key %1 (%2)").arg(keyIdText(key.key.keyId), key.name);
}

// The problems of the list's signature by one of keys, as a launcher built
// with them checks it: the key the signature names, the list and trusted
// comment it covers, and a signing time in that comment. Sets the report's
// signer, time and notes when it is accepted.
std::vector<TreeProblem> signatureProblems(const QByteArray &list, const QString &listUrl,
                                           const std::vector<TrustedKey> &keys, const TransferOptions &options,
                                           TreeCheckReport &report)
{
    const QString url = listUrl + QStringLiteral(".minisig");
    QStringList names;
    for (const TrustedKey &key : keys)
        names << keyText(key);
    const QString expected = QStringLiteral("a signature of the list by %1").arg(names.join(QStringLiteral(" or ")));
    QByteArray signatureFile;
    const TransferResult fetched = fetchToMemoryBounded(url, kMaxListSignatureBytes, signatureFile, options);
    if (!fetched.isDone()) {
        // Every launcher built with a key refuses a list it finds no signature for.
        const bool isAbsent = fetched.outcome == TransferOutcome::BadStatus;
        return {{url, expected, isAbsent ? QStringLiteral("no signature: %1").arg(fetched.cause) : fetched.cause}};
    }
    try {
        const ListSignature sig = parseSignatureFile(signatureFile);
        const auto signer = std::find_if(keys.begin(), keys.end(),
                                         [&sig](const TrustedKey &key) { return key.key.keyId == sig.keyId; });
        if (signer == keys.end()) {
            return {{url, expected, QStringLiteral("signed with key %1, by none of the given keys")
                                        .arg(keyIdText(sig.keyId))}};
        }
        verifyListSignature(list, sig, signer->key);
        const std::optional<qint64> signedAt = signedTimestamp(sig.trustedComment);
        if (!signedAt) {
            return {{url, QStringLiteral("a trusted comment with \"timestamp:<seconds>\""),
                     QStringLiteral("\"%1\"").arg(QString::fromUtf8(sig.trustedComment))}};
        }
        report.signedBy = keyText(*signer);
        report.signedAt = signedAt;
        for (const TrustedKey &key : keys) {
            if (&key != &*signer)
                report.notes << QStringLiteral("launchers that trust only %1 refuse this list, signed with key %2")
                                    .arg(keyText(key), keyIdText(sig.keyId));
        }
    } catch (const ListRefused &e) {
        return {{url, expected, QString::fromUtf8(e.what())}};
    }
    return {};
}

// What a player with the previous list does not get from the new one: each
// pack changed at its old length with its index unchanged.
std::vector<TreeProblem> unseenPackProblems(const QByteArray &list, const TreeCheckRequest &request,
                                            const QString &baseUrl)
{
    std::vector<SameLengthPack> packs;
    try {
        packs = summarizeList(list, request.previousList).changes->sameLengthPacks;
    } catch (const UpdateError &) {
        return {};  // the list's own problems are reported where its sections are read
    }
    std::vector<TreeProblem> problems;
    for (const SameLengthPack &pack : packs) {
        const QString url = baseUrl + QStringLiteral("/client/") + QString::fromLatin1(encodeListName(pack.name));
        problems.push_back({url, QStringLiteral("another length than in %1 or a changed index with it")
                                     .arg(request.previousName),
                            sameLengthPackChange(pack) + QStringLiteral(": players who have the old bytes will not "
                                                                        "fetch it")});
    }
    return problems;
}

// Follows one item's transfer for the progress line; never stops it.
class ReceivedBytes : public TransferObserver
{
public:
    explicit ReceivedBytes(std::atomic<qint64> &received) : m_received(received) {}
    bool stopRequested() const override { return false; }
    void progress(qint64 received, qint64) override { m_received = received; }

private:
    std::atomic<qint64> &m_received;
};

} // namespace

QString treeProblemLine(const TreeProblem &problem)
{
    return QStringLiteral("%1: expected %2; got %3").arg(problem.url, problem.expected, problem.got);
}

QString treeSummaryLine(const TreeCheckReport &report)
{
    const qint64 problems = qint64(report.problems.size());
    return QStringLiteral("checked %1 (%2), %3 (%4), %5: %6")
        .arg(countText(report.files, "file", "files"), sizeText(report.fileBytes),
             countText(report.archives, "archive", "archives"), sizeText(report.archiveBytes),
             countText(report.controlFiles, "control file", "control files"),
             problems == 0 ? QStringLiteral("no problem") : countText(problems, "problem", "problems"));
}

TreeCheckReport checkPublishedTree(const TreeCheckRequest &request, const TreeCheckProgress &progress)
{
    TransferOptions options;
    if (!request.caBundle.isEmpty())
        options.caBundle = request.caBundle;
    QString baseUrl = request.baseUrl;
    while (baseUrl.endsWith(u'/'))
        baseUrl.chop(1);
    const QString listUrl = baseUrl + QStringLiteral("/pl.txt");

    TreeCheckReport report;
    QByteArray listBytes;
    if (const TransferResult fetched = fetchToMemory(listUrl, listBytes, options); !fetched.isDone()) {
        report.problems.push_back({listUrl, QStringLiteral("the patch list"), fetched.cause});
        return report;
    }
    if (!request.publicKeys.empty())
        report.problems = signatureProblems(listBytes, listUrl, request.publicKeys, options, report);
    // Only a signing time the key vouches for is compared.
    if (request.previousSignedAt && report.signedAt && *report.signedAt < *request.previousSignedAt) {
        report.problems.push_back(
            {listUrl + QStringLiteral(".minisig"),
             QStringLiteral("a signature made no earlier than the one of %1 (signed at %2)")
                 .arg(request.previousName, signingTimeText(*request.previousSignedAt)),
             QStringLiteral("signed at %1: launchers that accepted the previous list refuse this one")
                 .arg(signingTimeText(*report.signedAt))});
    }
    if (request.previousList) {
        const std::vector<TreeProblem> packs = unseenPackProblems(listBytes, request, baseUrl);
        report.problems.insert(report.problems.end(), packs.begin(), packs.end());
    }
    std::optional<PatchList> list;
    try {
        list = PatchList::read(listBytes);
    } catch (const UpdateError &e) {
        report.problems.push_back({listUrl, QStringLiteral("a list the launcher reads"), QString::fromUtf8(e.what())});
        return report;
    }

    std::vector<CheckItem> items;
    for (const auto &[section, markers] : {std::pair(QStringLiteral("Main"), mainArchiveMarkers()),
                                           std::pair(QStringLiteral("Pack"), packArchiveMarkers())}) {
        if (std::optional<CheckItem> item = archiveItem(*list, section, markers, listUrl, report.problems)) {
            ++report.archives;
            report.archiveBytes += item->length;
            items.push_back(std::move(*item));
        }
    }
    for (CheckItem &item : fileItems(*list, baseUrl, listUrl, !request.publicKeys.empty(), report.problems)) {
        ++report.files;
        report.fileBytes += item.length;
        report.controlFiles += item.control ? 1 : 0;
        items.push_back(std::move(item));
    }

    QTemporaryDir scratch;
    if (!scratch.isValid()) {
        report.problems.push_back({QString(), QStringLiteral("a scratch folder"), scratch.errorString()});
        return report;
    }
    qint64 bytesTotal = 0;
    for (const CheckItem &item : items)
        bytesTotal += item.length;
    std::vector<std::vector<TreeProblem>> found(items.size());
    std::atomic<qsizetype> done{0};
    // Per item, so a large archive shows its bytes as they arrive.
    std::vector<std::atomic<qint64>> received(items.size());
    const auto reportProgress = [&] {
        if (!progress)
            return;
        qint64 bytesDone = 0;
        for (size_t i = 0; i < items.size(); ++i)
            bytesDone += std::min(received[i].load(), items[i].length);
        progress(done, qsizetype(items.size()), bytesDone, bytesTotal);
    };
    runInParallel(qsizetype(items.size()), std::max(1, request.jobs), [&](qsizetype i) {
        const CheckItem &item = items[size_t(i)];
        const QString path = scratch.filePath(QString::number(i));
        ReceivedBytes observer(received[size_t(i)]);
        found[size_t(i)] = item.isArchive ? checkArchive(item, path, options, observer)
                                          : checkClientFile(item, path, options, observer);
        received[size_t(i)] = item.length;
        ++done;
    }, reportProgress);
    reportProgress();
    for (std::vector<TreeProblem> &problems : found)
        report.problems.insert(report.problems.end(), problems.begin(), problems.end());
    return report;
}
