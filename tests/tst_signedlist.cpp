// The signed patch list: a whole update run with a public key set (or two,
// while the operator moves to a new key), against lists signed by the real
// `minisign` and by `patchlist --sign`, with keys made here. An accepted list runs to completion; every refusal ends the run with the
// list failure messages, one line on standard error, nothing fetched after the
// signature and nothing in the game folder touched.

#include "archivemember.h"
#include "downloader.h"
#include "listsignature.h"
#include "loopbackserver.h"
#include "testfiles.h"
#include "testzip.h"
#include "workerrun.h"

#include <QDateTime>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <curl/curl.h>

#include <iostream>
#include <sstream>

namespace {

// What the run writes to std::cerr while the object lives.
class StderrCapture
{
public:
    StderrCapture() : m_previous(std::cerr.rdbuf(m_buffer.rdbuf())) {}
    ~StderrCapture() { std::cerr.rdbuf(m_previous); }
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;
    QStringList lines() const
    {
        return QString::fromStdString(m_buffer.str()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

private:
    std::ostringstream m_buffer;
    std::streambuf *m_previous;
};

bool runProgram(const QString &program, const QStringList &args, QByteArray *errorText = nullptr)
{
    QProcess process;
    process.start(program, args);
    const bool ended = process.waitForFinished(60000);
    if (!ended)
        process.kill();
    if (errorText)
        *errorText = process.readAllStandardError();
    return ended && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// An unencrypted minisign key pair at <folder>/<name>.key and .pub; the public
// key's base64 line, or empty on failure.
QByteArray makeKeyPair(const QString &folder, const QString &name)
{
    const QString base = folder + QLatin1Char('/') + name;
    if (!runProgram(QStringLiteral("minisign"), {"-G", "-W", "-p", base + ".pub", "-s", base + ".key"}))
        return {};
    return readFile(base + ".pub").split('\n').value(1).trimmed();
}

// The signature file `minisign -S` writes for list; an empty trusted comment
// leaves minisign's own (with the current time).
QByteArray minisignSignature(const QString &folder, const QString &key, const QByteArray &list,
                             const QString &trustedComment, bool legacy)
{
    const QString listPath = folder + QStringLiteral("/tosign.txt");
    const QString sigPath = listPath + QStringLiteral(".minisig");
    QFile::remove(sigPath);
    QStringList args{"-S", "-s", key, "-m", listPath, "-x", sigPath};
    if (!trustedComment.isEmpty())
        args << "-t" << trustedComment;
    if (legacy)
        args << "-l";
    if (!writeFile(listPath, list) || !runProgram(QStringLiteral("minisign"), args))
        return {};
    return readFile(sigPath);
}

// The four lines of a signature file with one of them changed by f.
QByteArray changeLine(const QByteArray &sigFile, int index, const std::function<QByteArray(QByteArray)> &f)
{
    QList<QByteArray> lines = sigFile.split('\n');
    lines[index] = f(lines[index]);
    return lines.join('\n');
}

QByteArray flipByteInBase64(const QByteArray &line, qsizetype at)
{
    QByteArray raw = QByteArray::fromBase64(line);
    raw[at] = char(raw[at] ^ 0x01);
    return raw.toBase64();
}

QStringList requestTargets(const LoopbackServer &server)
{
    QStringList targets;
    for (const RecordedRequest &request : server.requests())
        targets << QString::fromLatin1(request.target);
    return targets;
}

// Every file below folder, with its bytes, so a refused run can be shown to
// have touched nothing.
QMap<QString, QByteArray> folderContents(const QString &folder)
{
    QMap<QString, QByteArray> contents;
    const QDir root(folder);
    for (const QFileInfo &info : root.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot))
        contents.insert(info.fileName(), readFile(info.filePath()));
    for (const QFileInfo &info : root.entryInfoList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot)) {
        const QMap<QString, QByteArray> inner = folderContents(info.filePath());
        for (auto it = inner.begin(); it != inner.end(); ++it)
            contents.insert(info.fileName() + QLatin1Char('/') + it.key(), it.value());
    }
    return contents;
}

} // namespace

class SignedListTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void signedRun_data();
    void signedRun();
    void olderListAfterNewerRefused();
    void unsignedRunFetchesNoSignature();
    void lengthAloneInASignedList_data();
    void lengthAloneInASignedList();
    void keyRotation_data();
    void keyRotation();
    void signedTimestamp_data();
    void signedTimestamp();
    void signedExpiry_data();
    void signedExpiry();
    void listAge_data();
    void listAge();
    void oldOrExpiredListRefusedInAFreshFolder_data();
    void oldOrExpiredListRefusedInAFreshFolder();
    void publicKeyLine_data();
    void publicKeyLine();
    void publicKeySetting_data();
    void publicKeySetting();

private:
    QString base() const { return m_game->path() + QLatin1Char('/'); }
    RunContext context() const { return {m_server.baseUrl(), base(), QStringLiteral("patcher")}; }
    QString statePath() const { return base() + QLatin1String(kAcceptedTimestampFile); }
    void serve(const QByteArray &list, const std::optional<QByteArray> &signature);
    void runAndCheck(const QByteArray &keySetting, const std::optional<QByteArray> &signature, const QString &refusal,
                     qint64 minTimestamp = 0);

    LoopbackServer m_server;
    QTemporaryDir m_keys;
    QByteArray m_publicKey;       // the launcher's key
    QByteArray m_otherPublicKey;  // a key of somebody else
    QByteArray m_nextPublicKey;   // the operator's next key, made to replace m_publicKey
    QByteArray m_list;            // written and signed by `patchlist --sign`
    QByteArray m_patchlistSignature;
    std::unique_ptr<QTemporaryDir> m_game;
};

void SignedListTest::initTestCase()
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    QVERIFY(!m_server.start().isEmpty());
    QVERIFY2(m_keys.isValid(), qPrintable(m_keys.errorString()));
    m_publicKey = makeKeyPair(m_keys.path(), QStringLiteral("operator"));
    m_otherPublicKey = makeKeyPair(m_keys.path(), QStringLiteral("other"));
    m_nextPublicKey = makeKeyPair(m_keys.path(), QStringLiteral("next"));
    QVERIFY2(!m_publicKey.isEmpty() && !m_otherPublicKey.isEmpty() && !m_nextPublicKey.isEmpty(),
             "minisign -G -W failed");

    // A list whose archives' marker files the game folder has, with no files:
    // accepted, it runs to completion without another request.
    const QString tool = m_keys.filePath(QStringLiteral("tool"));
    QVERIFY(QDir().mkpath(tool + QStringLiteral("/client")));
    QVERIFY(makeBaseArchive(tool + QStringLiteral("/main.zip"), mainArchiveMarkers()).isEmpty()
            && makeBaseArchive(tool + QStringLiteral("/pack.zip"), packArchiveMarkers()).isEmpty());
    QByteArray errors;
    QVERIFY2(runProgram(QStringLiteral(PATCHLIST_BIN),
                        {"--client", tool + "/client", "--main-archive", tool + "/main.zip", "--main-url",
                         "http://127.0.0.1:1/main.zip", "--pack-archive", tool + "/pack.zip", "--pack-url",
                         "http://127.0.0.1:1/pack.zip", "-o", tool + "/pl.txt", "--sign",
                         m_keys.filePath(QStringLiteral("operator.key"))},
                        &errors),
             errors.constData());
    m_list = readFile(tool + QStringLiteral("/pl.txt"));
    m_patchlistSignature = readFile(tool + QStringLiteral("/pl.txt.minisig"));
    QVERIFY(m_list.contains("[Files]") && !m_patchlistSignature.isEmpty());
}

void SignedListTest::init()
{
    m_game = std::make_unique<QTemporaryDir>();
    QVERIFY2(m_game->isValid(), qPrintable(m_game->errorString()));
    QVERIFY(writeArchiveMarkers(base()));
    m_server.clearRequests();
}

void SignedListTest::serve(const QByteArray &list, const std::optional<QByteArray> &signature)
{
    m_server.setRoute("/pl.txt", Route{200, list});
    m_server.setRoute("/pl.txt.minisig", signature ? Route{200, *signature} : Route{404, "not found"});
}

// Runs the update with keySetting as the launcher's key(s) and checks how it
// ended: accepted (completed, the signing time recorded) when refusal is empty,
// otherwise refused with refusal in its one standard error line and the game
// folder untouched. The list and signature must be served already.
void SignedListTest::runAndCheck(const QByteArray &keySetting, const std::optional<QByteArray> &signature,
                                 const QString &refusal, qint64 minTimestamp)
{
    const QMap<QString, QByteArray> before = folderContents(m_game->path());
    RecordedRun run;
    QStringList errors;
    {
        const StderrCapture capture;
        run = runDownloader(context(), [&keySetting, minTimestamp](Downloader &worker) {
            worker.listPublicKey = QString::fromLatin1(keySetting);
            worker.listMinTimestamp = minTimestamp;
        });
        errors = capture.lines();
    }
    QVERIFY(run.ended);
    QCOMPARE(requestTargets(m_server), QStringList({"/pl.txt", "/pl.txt.minisig"}));

    if (refusal.isEmpty()) {
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join(u'\n')));
        QCOMPARE(run.log.last(), QStringLiteral("Descarcare FINALIZATA"));
        QCOMPARE(run.enabled, 1);
        QVERIFY(signature);
        const std::optional<qint64> signedAt = ::signedTimestamp(parseSignatureFile(*signature).trustedComment);
        QVERIFY(signedAt);
        QCOMPARE(readFile(statePath()), QByteArray::number(*signedAt) + '\n');
        return;
    }
    // A key the launcher does not know is no outage: the log and the error line say what helps.
    const bool unknownKey = refusal.contains(u"not with the built-in key");
    // A list too old or past its expiry may be the player's clock: the log says so.
    const bool stale = refusal.contains(u"before the oldest list") || refusal.contains(u"expired at");
    QStringList log{QString(), QStringLiteral("Descarcare lista de fisiere"),
                    QStringLiteral("EROARE: Nu se poate descarca lista de fisiere")};
    if (unknownKey)
        log << QStringLiteral("Cauza: lista e semnata cu o cheie necunoscuta, descarcati launcherul nou");
    if (stale)
        log << QStringLiteral(
            "Cauza: lista de fisiere e expirata sau prea veche, verificati data si ora calculatorului");
    QCOMPARE(run.log, log);
    QCOMPARE(run.status, QStringList({QStringLiteral("Descarcare lista de fisiere..."),
                                      QStringLiteral("Descarcare lista de fisiere... EROARE")}));
    QCOMPARE(run.enabled, 0);
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors.first().startsWith(u"patch list refused: ") && errors.first().contains(refusal),
             qPrintable(errors.first()));
    QCOMPARE(errors.first().endsWith(u"a newer launcher is needed"), unknownKey);
    QCOMPARE(folderContents(m_game->path()), before);
}

void SignedListTest::signedRun_data()
{
    QTest::addColumn<QString>("signer");      // minisign, legacy (minisign -l), patchlist, other key, none
    QTest::addColumn<QString>("trustedComment");  // for minisign; empty: its own
    QTest::addColumn<QString>("change");      // what is altered after signing
    QTest::addColumn<QByteArray>("stored");   // the game folder's accepted time beforehand; null: none
    QTest::addColumn<QString>("refusal");     // expected in the standard error line; empty: accepted

    const QString at2000 = QStringLiteral("timestamp:2000000000\tfile:pl.txt");
    QTest::newRow("minisign, prehashed") << "minisign" << QString() << "" << QByteArray() << "";
    QTest::newRow("patchlist --sign") << "patchlist" << QString() << "" << QByteArray() << "";
    QTest::newRow("newer than the time accepted before")
        << "minisign" << at2000 << "" << QByteArray("1999999999\n") << "";
    QTest::newRow("the same time as accepted before (next start, same list)")
        << "minisign" << at2000 << "" << QByteArray("2000000000\n") << "";

    QTest::newRow("one byte of the list changed")
        << "minisign" << QString() << "list" << QByteArray() << "does not match the list";
    // The algorithm bytes are outside every signature: were the legacy form
    // taken, a prehashed signature relabelled "Ed" would vouch for the 64-byte
    // digest it covers, served as the list.
    const QString legacyRefused = QStringLiteral(
        "a legacy signature (\"Ed\", over the list itself) is not accepted: sign the list again with a current "
        "minisign (minisign -S, without -l) or patchlist --sign");
    QTest::newRow("minisign, legacy mode") << "legacy" << at2000 << "" << QByteArray() << legacyRefused;
    QTest::newRow("legacy mode, one byte of the list changed")
        << "legacy" << at2000 << "list" << QByteArray() << legacyRefused;
    QTest::newRow("prehashed signature relabelled legacy, the list's digest served as the list")
        << "minisign" << at2000 << "relabel" << QByteArray() << legacyRefused;
    QTest::newRow("patchlist --sign, relabelled legacy, the list's digest served as the list")
        << "patchlist" << QString() << "relabel" << QByteArray() << legacyRefused;
    QTest::newRow("patchlist --sign, one byte of the list changed")
        << "patchlist" << QString() << "list" << QByteArray() << "does not match the list";
    QTest::newRow("one byte of the signature changed")
        << "minisign" << QString() << "signature" << QByteArray() << "does not match the list";
    QTest::newRow("one byte of the trusted comment changed (a later time)")
        << "minisign" << at2000 << "comment" << QByteArray() << "trusted comment does not match";
    QTest::newRow("one byte of the comment's signature changed")
        << "minisign" << at2000 << "global" << QByteArray() << "trusted comment does not match";
    QTest::newRow("signed with another key")
        << "other key" << QString() << "" << QByteArray() << "not with the built-in key";
    QTest::newRow("no signature on the server") << "none" << QString() << "" << QByteArray() << "no signature";
    QTest::newRow("signature file past 4 KiB")
        << "minisign" << QString() << "padded" << QByteArray() << "larger than 4096 bytes";
    QTest::newRow("not a signature file")
        << "minisign" << QString() << "garbage" << QByteArray() << "signature file";
    QTest::newRow("trusted comment without a timestamp")
        << "minisign" << "file:pl.txt" << "" << QByteArray() << "no \"timestamp:\"";
    QTest::newRow("older than the time accepted before")
        << "minisign" << at2000 << "" << QByteArray("2000000001\n")
        << "signed at 2033-05-18T03:33:20Z (2000000000), before the list accepted earlier (signed at "
           "2033-05-18T03:33:21Z (2000000001))";
    QTest::newRow("accepted time unreadable")
        << "minisign" << at2000 << "" << QByteArray("12 monkeys\n") << "does not hold a signing time";
}

void SignedListTest::signedRun()
{
    QFETCH(QString, signer);
    QFETCH(QString, trustedComment);
    QFETCH(QString, change);
    QFETCH(QByteArray, stored);
    QFETCH(QString, refusal);

    std::optional<QByteArray> signature;
    if (signer == u"patchlist") {
        signature = m_patchlistSignature;
    } else if (signer != u"none") {
        const QString key = m_keys.filePath(signer == u"other key" ? QStringLiteral("other.key")
                                                                  : QStringLiteral("operator.key"));
        signature = minisignSignature(m_keys.path(), key, m_list, trustedComment, signer == u"legacy");
        QVERIFY2(!signature->isEmpty(), "minisign -S failed");
    }
    QByteArray list = m_list;
    if (change == u"list")
        list[list.size() / 2] = char(list[list.size() / 2] ^ 0x20);
    else if (change == u"signature")
        signature = changeLine(*signature, 1, [](const QByteArray &line) { return flipByteInBase64(line, 2 + 8 + 20); });
    else if (change == u"global")
        signature = changeLine(*signature, 3, [](const QByteArray &line) { return flipByteInBase64(line, 5); });
    else if (change == u"comment")
        signature = changeLine(*signature, 2, [](QByteArray line) { return line.replace("timestamp:2", "timestamp:3"); });
    else if (change == u"relabel") {
        list = signedMessage(m_list);
        signature = changeLine(*signature, 1, [](const QByteArray &line) {
            QByteArray raw = QByteArray::fromBase64(line);
            raw[1] = 'd';
            return raw.toBase64();
        });
    } else if (change == u"garbage") {
        signature = QByteArray("<html>Welcome to our mirror</html>\n");
    } else if (change == u"padded") {
        signature->append(QByteArray(5000, '\n'));
    }
    if (!stored.isNull())
        QVERIFY(writeFile(statePath(), stored));
    serve(list, signature);
    runAndCheck(m_publicKey, signature, refusal);
}

void SignedListTest::olderListAfterNewerRefused()
{
    const QString key = m_keys.filePath(QStringLiteral("operator.key"));
    const auto prepare = [this](Downloader &worker) { worker.listPublicKey = QString::fromLatin1(m_publicKey); };
    const QByteArray older = minisignSignature(m_keys.path(), key, m_list, QStringLiteral("timestamp:1700000000"), false);
    QByteArray newerList = m_list;
    newerList.append("# a later edition\n");
    const QByteArray newer = minisignSignature(m_keys.path(), key, newerList, QStringLiteral("timestamp:1800000000"), false);
    QVERIFY(!older.isEmpty() && !newer.isEmpty());

    serve(newerList, newer);
    QCOMPARE(runDownloader(context(), prepare).enabled, 1);
    QCOMPARE(readFile(statePath()), QByteArray("1800000000\n"));

    // A replay of the older edition, validly signed in its day.
    serve(m_list, older);
    m_server.clearRequests();
    RecordedRun replay;
    {
        const StderrCapture capture;
        replay = runDownloader(context(), prepare);
        QCOMPARE(capture.lines().size(), 1);
    }
    QCOMPARE(replay.enabled, 0);
    QCOMPARE(replay.log.last(), QStringLiteral("EROARE: Nu se poate descarca lista de fisiere"));
    QCOMPARE(requestTargets(m_server), QStringList({"/pl.txt", "/pl.txt.minisig"}));
    QCOMPARE(readFile(statePath()), QByteArray("1800000000\n"));
}

void SignedListTest::unsignedRunFetchesNoSignature()
{
    // Without a key (a build without one) the list is taken as it comes.
    serve(m_list, std::nullopt);
    const RecordedRun run = runDownloader(context(), [](Downloader &worker) { worker.listPublicKey.clear(); });
    QCOMPARE(run.enabled, 1);
    QCOMPARE(requestTargets(m_server), QStringList({"/pl.txt"}));
    QVERIFY(!QFile::exists(statePath()));
}

// A signature vouches for a file only through its digest: a length alone would
// let any bytes of that length in.
void SignedListTest::lengthAloneInASignedList_data()
{
    QTest::addColumn<bool>("isSigned");   // the launcher has the key, and the list is signed
    QTest::addColumn<bool>("hasDigest");  // readme.txt is listed with its digest
    QTest::addColumn<QString>("refusal"); // the one standard error line; empty: completed
    QTest::newRow("signed, with a digest") << true << true << "";
    QTest::newRow("signed, length alone") << true << false
                                          << "refused list entry \"readme.txt\": a length without a digest, which a "
                                             "signed list must give";
    QTest::newRow("unsigned, length alone") << false << false << "";
}

void SignedListTest::lengthAloneInASignedList()
{
    QFETCH(bool, isSigned);
    QFETCH(bool, hasDigest);
    QFETCH(QString, refusal);
    const QByteArray readme = "abc";
    m_server.setRoute("/client/readme.txt", Route{200, readme});
    const QByteArray list = m_list + "readme.txt=3" + (hasDigest ? " " + md5Hex(readme).toLatin1() : QByteArray()) + '\n';
    std::optional<QByteArray> signature;
    if (isSigned) {
        signature = minisignSignature(m_keys.path(), m_keys.filePath(QStringLiteral("operator.key")), list, {}, false);
        QVERIFY2(!signature->isEmpty(), "minisign -S failed");
    }
    serve(list, signature);

    RecordedRun run;
    QStringList errors;
    {
        const StderrCapture capture;
        run = runDownloader(context(), [&](Downloader &worker) {
            worker.listPublicKey = isSigned ? QString::fromLatin1(m_publicKey) : QString();
        });
        errors = capture.lines();
    }
    QVERIFY(run.ended);
    const QString readmePath = base() + QStringLiteral("readme.txt");
    if (refusal.isEmpty()) {
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join(u'\n')));
        QCOMPARE(run.enabled, 1);
        // Without a digest the missing file counts as current, as in every unsigned list.
        QCOMPARE(readFile(readmePath), hasDigest ? readme : QByteArray());
        return;
    }
    QCOMPARE(errors, QStringList(refusal));
    QCOMPARE(run.enabled, 0);
    QVERIFY(run.log.contains(QStringLiteral("EROARE: Eroare la descarcare")));
    QVERIFY(!QFileInfo::exists(readmePath));
    QVERIFY(!requestTargets(m_server).contains(QStringLiteral("/client/readme.txt")));
}

void SignedListTest::keyRotation_data()
{
    QTest::addColumn<QByteArray>("setting");  // the launcher's PATCHER_LIST_PUBLIC_KEY
    QTest::addColumn<QString>("signer");      // the minisign key file's name
    QTest::addColumn<QString>("refusal");     // expected in the standard error line; empty: accepted

    const QByteArray both = m_publicKey + ';' + m_nextPublicKey;
    const auto id = [](const QByteArray &line) { return keyIdText(parseListPublicKey(line)->keyId); };
    QTest::newRow("one key, signed by it") << m_publicKey << "operator" << "";
    QTest::newRow("current and next, signed by the current key") << both << "operator" << "";
    QTest::newRow("current and next, signed by the next key") << both << "next" << "";
    QTest::newRow("next and current (either order), signed by the current key")
        << m_nextPublicKey + ';' + m_publicKey << "operator" << "";
    QTest::newRow("current and next, signed by a third key")
        << both << "other"
        << QStringLiteral("signed with key %1, not with the built-in keys %2 or %3")
               .arg(id(m_otherPublicKey), id(m_publicKey), id(m_nextPublicKey));
    QTest::newRow("the old key dropped, a list still signed by it")
        << m_nextPublicKey << "operator"
        << QStringLiteral("signed with key %1, not with the built-in key %2").arg(id(m_publicKey), id(m_nextPublicKey));
    const QString badSetting = QStringLiteral("the built-in public key setting is not one or two minisign");
    QTest::newRow("three keys") << both + ';' + m_otherPublicKey << "operator" << badSetting;
    QTest::newRow("the next key malformed") << m_publicKey + ';' + m_nextPublicKey.chopped(1) << "operator" << badSetting;
    QTest::newRow("an empty second key") << m_publicKey + ';' << "operator" << badSetting;
}

void SignedListTest::keyRotation()
{
    QFETCH(QByteArray, setting);
    QFETCH(QString, signer);
    QFETCH(QString, refusal);

    const QByteArray signature = minisignSignature(m_keys.path(), m_keys.filePath(signer + QStringLiteral(".key")),
                                                   m_list, QString(), false);
    QVERIFY2(!signature.isEmpty(), "minisign -S failed");
    serve(m_list, signature);
    runAndCheck(setting, signature, refusal);
}

void SignedListTest::signedTimestamp_data()
{
    QTest::addColumn<QByteArray>("comment");
    QTest::addColumn<qint64>("expected");  // -1: none
    QTest::newRow("minisign's own comment") << QByteArray("timestamp:1797333273\tfile:pl.txt\thashed") << qint64(1797333273);
    QTest::newRow("alone") << QByteArray("timestamp:5") << qint64(5);
    QTest::newRow("after another field, space separated") << QByteArray("release 7 timestamp:42") << qint64(42);
    QTest::newRow("the first of two counts") << QByteArray("timestamp:9 timestamp:10") << qint64(9);
    QTest::newRow("none") << QByteArray("file:pl.txt") << qint64(-1);
    QTest::newRow("inside another word") << QByteArray("mytimestamp:5") << qint64(-1);
    QTest::newRow("no digits") << QByteArray("timestamp:") << qint64(-1);
    QTest::newRow("not decimal") << QByteArray("timestamp:12ab") << qint64(-1);
    QTest::newRow("signed") << QByteArray("timestamp:+12") << qint64(-1);
    QTest::newRow("beyond 64 bits") << QByteArray("timestamp:99999999999999999999") << qint64(-1);
}

void SignedListTest::signedTimestamp()
{
    QFETCH(QByteArray, comment);
    QFETCH(qint64, expected);
    QCOMPARE(::signedTimestamp(comment).value_or(-1), expected);
}

void SignedListTest::signedExpiry_data()
{
    QTest::addColumn<QByteArray>("comment");
    QTest::addColumn<qint64>("expected");  // -1: none; -2: refused
    QTest::newRow("patchlist --expires") << QByteArray("timestamp:1800000000\texpires:1800604800\tfile:pl.txt\thashed")
                                         << qint64(1800604800);
    QTest::newRow("space separated") << QByteArray("timestamp:1800000000 expires:1800604800") << qint64(1800604800);
    QTest::newRow("minisign's own comment: never expires")
        << QByteArray("timestamp:1797333273\tfile:pl.txt\thashed") << qint64(-1);
    QTest::newRow("inside another word") << QByteArray("timestamp:1 noexpires:5") << qint64(-1);
    // An expiry that cannot be read must not pass for none.
    QTest::newRow("no digits") << QByteArray("timestamp:1 expires:") << qint64(-2);
    QTest::newRow("not decimal") << QByteArray("timestamp:1 expires:12ab") << qint64(-2);
    QTest::newRow("beyond 64 bits") << QByteArray("timestamp:1 expires:99999999999999999999") << qint64(-2);
}

void SignedListTest::signedExpiry()
{
    QFETCH(QByteArray, comment);
    QFETCH(qint64, expected);
    if (expected == -2) {
        QVERIFY_THROWS_EXCEPTION(ListRefused, ::signedExpiry(comment));
        return;
    }
    QCOMPARE(::signedExpiry(comment).value_or(-1), expected);
}

// The build's oldest signing time and the signature's expiry, against the
// player's clock.
void SignedListTest::listAge_data()
{
    QTest::addColumn<qint64>("signedAt");
    QTest::addColumn<qint64>("expires");       // -1: the list never expires
    QTest::addColumn<qint64>("minTimestamp");  // 0: none
    QTest::addColumn<qint64>("now");
    QTest::addColumn<QString>("refusal");      // empty: accepted

    const qint64 at = 1800000000;
    const qint64 week = 7 * 86400;
    QTest::newRow("older than the minimum")
        << at << qint64(-1) << at + 1 << at << QStringLiteral(
               "signed at 2027-01-15T08:00:00Z (1800000000), before the oldest list this launcher takes (signed at "
               "2027-01-15T08:00:01Z (1800000001))");
    QTest::newRow("at the minimum") << at << qint64(-1) << at << at << QString();
    QTest::newRow("newer than the minimum") << at << qint64(-1) << at - 1 << at + 5 << QString();
    QTest::newRow("no minimum, signed long ago") << qint64(1) << qint64(-1) << qint64(0) << at << QString();
    QTest::newRow("expired")
        << at << at + week << qint64(0) << at + week + 1 << QStringLiteral(
               "signed at 2027-01-15T08:00:00Z (1800000000), expired at 2027-01-22T08:00:00Z (1800604800); the "
               "clock here reads 2027-01-22T08:00:01Z (1800604801)");
    QTest::newRow("at the second it expires") << at << at + week << qint64(0) << at + week << QString();
    QTest::newRow("before its expiry") << at << at + week << at << at + 3600 << QString();
    QTest::newRow("no expiry, years later") << at << qint64(-1) << at << at + 10 * 365 * 86400 << QString();
    QTest::newRow("expired and older than the minimum: the minimum decides")
        << at << at + 1 << at + 2 << at + 3 << QStringLiteral(
               "signed at 2027-01-15T08:00:00Z (1800000000), before the oldest list this launcher takes (signed at "
               "2027-01-15T08:00:02Z (1800000002))");
}

void SignedListTest::listAge()
{
    QFETCH(qint64, signedAt);
    QFETCH(qint64, expires);
    QFETCH(qint64, minTimestamp);
    QFETCH(qint64, now);
    QFETCH(QString, refusal);
    const std::optional<QString> got =
        listAgeRefusal(signedAt, expires < 0 ? std::nullopt : std::optional<qint64>(expires), minTimestamp, now);
    QCOMPARE(got.value_or(QString()), refusal);
}

// In a game folder that has accepted no list yet: a list before the build's
// oldest signing time, or past its expiry by the clock here, is refused, with
// nothing recorded; the others are accepted.
void SignedListTest::oldOrExpiredListRefusedInAFreshFolder_data()
{
    QTest::addColumn<QString>("trustedComment");
    QTest::addColumn<qint64>("minTimestamp");
    QTest::addColumn<QString>("refusal");  // expected in the standard error line; empty: accepted

    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const auto comment = [](qint64 signedAt, std::optional<qint64> expires) {
        QString text = QStringLiteral("timestamp:%1").arg(signedAt);
        if (expires)
            text += QStringLiteral("\texpires:%1").arg(*expires);
        return text + QStringLiteral("\tfile:pl.txt");
    };
    const qint64 signedAt = now - 86400;
    QTest::newRow("older than the minimum")
        << comment(signedAt, {}) << signedAt + 1
        << QStringLiteral("signed at %1, before the oldest list this launcher takes (signed at %2)")
               .arg(signingTimeText(signedAt), signingTimeText(signedAt + 1));
    QTest::newRow("at the minimum") << comment(signedAt, {}) << signedAt << QString();
    QTest::newRow("newer than the minimum") << comment(signedAt, {}) << signedAt - 1 << QString();
    QTest::newRow("expired an hour ago")
        << comment(signedAt, now - 3600) << qint64(0)
        << QStringLiteral("signed at %1, expired at %2; the clock here reads ")
               .arg(signingTimeText(signedAt), signingTimeText(now - 3600));
    QTest::newRow("expires in an hour") << comment(signedAt, now + 3600) << signedAt << QString();
    QTest::newRow("no expiry") << comment(signedAt - 1000 * 86400, {}) << qint64(0) << QString();
    QTest::newRow("expiry unreadable") << comment(signedAt, {}) + QStringLiteral(" expires:soon") << qint64(0)
                                       << QStringLiteral("\"expires:\" is not decimal seconds");
}

void SignedListTest::oldOrExpiredListRefusedInAFreshFolder()
{
    QFETCH(QString, trustedComment);
    QFETCH(qint64, minTimestamp);
    QFETCH(QString, refusal);
    const QByteArray signature = minisignSignature(
        m_keys.path(), m_keys.filePath(QStringLiteral("operator.key")), m_list, trustedComment, false);
    QVERIFY2(!signature.isEmpty(), "minisign -S failed");
    QVERIFY(!QFile::exists(statePath()));
    serve(m_list, signature);
    runAndCheck(m_publicKey, signature, refusal, minTimestamp);
    QCOMPARE(QFile::exists(statePath()), refusal.isEmpty());
}

void SignedListTest::publicKeyLine_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("valid");
    QTest::newRow("made by minisign -G") << m_publicKey << true;
    QTest::newRow("with the line end") << m_publicKey + "\n" << true;
    QTest::newRow("one character short") << m_publicKey.chopped(1) << false;
    QTest::newRow("not base64") << QByteArray(m_publicKey).replace(10, 1, "*") << false;
    // A decoder that took bytes past ASCII as a digit would give one key many spellings.
    QTest::newRow("a byte past ASCII for a digit") << QByteArray(m_publicKey).replace(10, 1, "\xc3") << false;
    QByteArray otherAlgorithm = QByteArray::fromBase64(m_publicKey);
    otherAlgorithm[1] = 'X';
    QTest::newRow("another algorithm") << otherAlgorithm.toBase64() << false;
    QTest::newRow("a signature line instead") << minisignSignature(m_keys.path(), m_keys.filePath("operator.key"),
                                                                   "x", QString(), false).split('\n').value(1)
                                              << false;
}

void SignedListTest::publicKeyLine()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, valid);
    const std::optional<ListPublicKey> key = parseListPublicKey(line);
    QCOMPARE(key.has_value(), valid);
    if (valid)  // the key id as minisign -G printed it on the .pub file's comment line
        QVERIFY(readFile(m_keys.filePath("operator.pub")).startsWith("untrusted comment: minisign public key "
                                                                     + keyIdText(key->keyId).toLatin1()));
}

void SignedListTest::publicKeySetting_data()
{
    QTest::addColumn<QByteArray>("setting");
    QTest::addColumn<QList<QByteArray>>("keys");  // the keys read, in order; empty: refused

    const QList<QByteArray> none;
    QTest::newRow("one key") << m_publicKey << QList<QByteArray>{m_publicKey};
    QTest::newRow("two keys") << m_publicKey + ';' + m_nextPublicKey << QList<QByteArray>{m_publicKey, m_nextPublicKey};
    QTest::newRow("two keys, line ends kept from the .pub files")
        << m_publicKey + "\n;" + m_nextPublicKey + "\n" << QList<QByteArray>{m_publicKey, m_nextPublicKey};
    QTest::newRow("empty") << QByteArray() << none;
    QTest::newRow("three keys") << m_publicKey + ';' + m_nextPublicKey + ';' + m_otherPublicKey << none;
    QTest::newRow("an empty key after the separator") << m_publicKey + ';' << none;
    QTest::newRow("an empty key before the separator") << ';' + m_publicKey << none;
    QTest::newRow("the second not a key") << m_publicKey + ";RWQ" << none;
    QTest::newRow("the same key twice") << m_publicKey + ';' + m_publicKey << none;
    // Another key under the same id: a signature could not say which of the two made it.
    QByteArray sameId = QByteArray::fromBase64(m_nextPublicKey);
    const QByteArray currentRaw = QByteArray::fromBase64(m_publicKey);
    sameId.replace(2, 8, currentRaw.sliced(2, 8));
    QTest::newRow("two keys with one key id") << m_publicKey + ';' + sameId.toBase64() << none;
}

void SignedListTest::publicKeySetting()
{
    QFETCH(QByteArray, setting);
    QFETCH(QList<QByteArray>, keys);

    const std::optional<std::vector<ListPublicKey>> parsed = parseListPublicKeys(setting);
    QCOMPARE(parsed.has_value(), !keys.isEmpty());
    if (!parsed)
        return;
    QCOMPARE(parsed->size(), size_t(keys.size()));
    for (qsizetype i = 0; i < keys.size(); ++i) {
        const std::optional<ListPublicKey> expected = parseListPublicKey(keys[i]);
        QVERIFY(expected);
        QCOMPARE(parsed->at(size_t(i)).keyId, expected->keyId);
        QCOMPARE(parsed->at(size_t(i)).key, expected->key);
    }
}

QTEST_GUILESS_MAIN(SignedListTest)
#include "tst_signedlist.moc"
