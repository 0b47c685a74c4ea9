// The check pass's and pack pass's decisions, without a network or a window.
#include "checkrules.h"
#include "errors.h"
#include "host.h"
#include "insidefolder.h"
#include "state.h"
#include "testmain.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

// Declaring the types to Qt's meta-type system lets them serve as test data columns. It has to be
// done outside any namespace and before the first use.
Q_DECLARE_METATYPE(CheckVerdict)
Q_DECLARE_METATYPE(RunMode)
Q_DECLARE_METATYPE(ListTrust)

namespace {

// Two digests that differ; the rows depend only on whether the listed and the local one are equal.
const QString kDigestA = QStringLiteral("900150983cd24fb0d6963f7d28e17f72");
const QString kDigestB = QStringLiteral("d41d8cd98f00b204e9800998ecf8427e");
// The running program's own name, as handed to decideEntry() and entryRefusal().
const QString kOwn = QStringLiteral("patcher.exe");

// Local facts that count how often each one is asked for.
struct CountingFacts {
    // Empty while the file is missing or not a regular file; a size of 0 is a file that exists and
    // is empty.
    std::optional<qint64> size;
    Digest digest;
    bool skipMarker = false;
    bool notRegular = false;
    int sizeCalls = 0;
    int digestCalls = 0;
    int markerCalls = 0;

    // The callables hold a pointer to this object, so it must outlive the LocalFacts and stay
    // where it is. Their order is size, digest, skip marker, not regular. The last one isn't
    // counted.
    LocalFacts facts()
    {
        return {[this] { ++sizeCalls; return size; },
                [this] { ++digestCalls; return digest; },
                [this] { ++markerCalls; return skipMarker; },
                [this] { return notRegular; }};
    }
};

// Keeps "no digest" apart from "a digest with empty text". The two compare as different, which the
// row "empty listed digest, file missing" depends on.
Digest digestOrAbsent(const QString &text, bool absent)
{
    return absent ? Digest() : Digest(text);
}

} // namespace

// The slots bear the names of the functions they test, so inside the class those functions must be
// called with a leading "::"; without it the name would find the slot. Each decision gets its
// facts as arguments, which is why only the symbolic link test needs real files.
class TestCheckRules : public QObject
{
    Q_OBJECT

private slots:
    void decideEntry_data();
    void decideEntry();
    void digestReadErrorPropagates();
    void isOwnName_data();
    void isOwnName();
    void packOfIndex_data();
    void packOfIndex();
    void guardedKeyFor_data();
    void guardedKeyFor();
    void mustFetchPack_data();
    void mustFetchPack();
    void entryRefusal_data();
    void entryRefusal();
    void isWithinFolder_data();
    void isWithinFolder();
    void fileOutsideRefusal_data();
    void fileOutsideRefusal();
};

void TestCheckRules::decideEntry_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<qint64>("length");
    QTest::addColumn<QString>("listed");
    QTest::addColumn<bool>("listedAbsent");
    QTest::addColumn<qint64>("localSize");     // -1: missing; -2: a folder, FIFO, socket or device
    QTest::addColumn<QString>("local");
    QTest::addColumn<bool>("localAbsent");      // md5sum could not open the file
    QTest::addColumn<bool>("skipMarker");
    QTest::addColumn<CheckVerdict>("verdict");
    QTest::addColumn<QString>("deferred");      // empty: nothing deferred
    QTest::addColumn<int>("digestCalls");
    QTest::addColumn<int>("markerCalls");
    QTest::addColumn<RunMode>("mode");

    using V = CheckVerdict;
    const RunMode update = RunMode::Update;
    // Packs: size only, the digest is never asked for, even when it would differ.
    QTest::newRow("pack of listed size, other content")
        << "pack/Zone.epk" << qint64(3) << kDigestA << false << qint64(3) << kDigestB << false << false
        << V::Current << QString() << 0 << 0 << update;
    // The deferred name is in lower case although the list says "Zone", so one pack has one key
    // however it is spelled.
    QTest::newRow("pack missing")
        << "pack/Zone.epk" << qint64(3) << kDigestA << false << qint64(-1) << QString() << true << false
        << V::DeferPack << "pack/zone.epk" << 0 << 0 << update;
    QTest::newRow("pack of another size")
        << "pack/Zone.epk" << qint64(3) << kDigestA << false << qint64(4) << kDigestA << false << false
        << V::DeferPack << "pack/zone.epk" << 0 << 0 << update;
    // ".EPK" counts as a pack too. The local file is empty, and 0 against a listed 3 is enough to
    // defer it.
    QTest::newRow("pack extension in upper case")
        << "pack/ZONE.EPK" << qint64(3) << kDigestA << false << qint64(0) << kDigestA << false << false
        << V::DeferPack << "pack/zone.epk" << 0 << 0 << update;
    // An existing empty file matches a listed length of 0. A missing one has no size at all and
    // would not.
    QTest::newRow("empty pack listed empty")
        << "pack/e.epk" << qint64(0) << QString() << true << qint64(0) << QString() << true << false
        << V::Current << QString() << 0 << 0 << update;

    // Other files: by digest, absent equal only to absent.
    QTest::newRow("file with the listed digest")
        << "granny2.dll" << qint64(3) << kDigestA << false << qint64(3) << kDigestA << false << false
        << V::Current << QString() << 1 << 0 << update;
    QTest::newRow("file with another digest")
        << "granny2.dll" << qint64(3) << kDigestA << false << qint64(3) << kDigestB << false << false
        << V::Fetch << QString() << 1 << 0 << update;
    // The digest is asked for even though the file is missing. It comes back absent, and absent
    // differs from the listed digest.
    QTest::newRow("file missing")
        << "BGM/xmas.mp3" << qint64(3) << kDigestA << false << qint64(-1) << QString() << true << false
        << V::Fetch << QString() << 1 << 0 << update;
    // Neither side has a digest, so they are equal and nothing is fetched: an entry with a length
    // alone asks for no file here.
    QTest::newRow("length only, file missing")
        << "readme.txt" << qint64(3) << QString() << true << qint64(-1) << QString() << true << false
        << V::Current << QString() << 1 << 0 << update;
    // The lengths agree, 3 and 3, yet the file is fetched: outside packs the length isn't
    // compared, and a present digest never equals an absent one.
    QTest::newRow("length only, file present")
        << "readme.txt" << qint64(3) << QString() << true << qint64(3) << kDigestA << false << false
        << V::Fetch << QString() << 1 << 0 << update;
    // Digest text that is empty is still a digest. Were it taken as absent, this missing file
    // would pass as current.
    QTest::newRow("empty listed digest, file missing")
        << "readme.txt" << qint64(3) << QString("") << false << qint64(-1) << QString() << true << false
        << V::Fetch << QString() << 1 << 0 << update;

    // Not a regular file: never read, always different.
    QTest::newRow("pack path is a folder")
        << "pack/Zone.epk" << qint64(0) << kDigestA << false << qint64(-2) << QString() << true << false
        << V::DeferPack << "pack/zone.epk" << 0 << 0 << update;
    QTest::newRow("not a file, listed with a digest")
        << "granny2.dll" << qint64(3) << kDigestA << false << qint64(-2) << QString() << true << false
        << V::Fetch << QString() << 0 << 0 << update;
    // A folder has no digest, and neither has this entry, so comparing digests would call it
    // current. The test for a regular file therefore has to come before that comparison.
    QTest::newRow("not a file, length only")
        << "readme.txt" << qint64(3) << QString() << true << qint64(-2) << QString() << true << false
        << V::Fetch << QString() << 0 << 0 << update;
    // The index rule holds here too: whatever gets an index fetched also defers its pack, though
    // no digest was read.
    QTest::newRow("not a file where an index is listed")
        << "pack/root.eix" << qint64(3) << QString() << true << qint64(-2) << QString() << true << false
        << V::Fetch << "pack/root.epk" << 0 << 0 << update;

    // Index rule: a changed index defers its pack.
    QTest::newRow("changed index")
        << "pack/root.eix" << qint64(3) << kDigestA << false << qint64(3) << kDigestB << false << false
        << V::Fetch << "pack/root.epk" << 1 << 0 << update;
    // The pack's name is derived from the index name in lower case, folder included, giving the
    // same key as a deferred pack entry.
    QTest::newRow("changed index in mixed case")
        << "Pack/Root.EIX" << qint64(3) << kDigestA << false << qint64(3) << kDigestB << false << false
        << V::Fetch << "pack/root.epk" << 1 << 0 << update;
    // An unchanged index leaves its pack alone; the pack is then judged by its own entry.
    QTest::newRow("current index")
        << "pack/root.eix" << qint64(3) << kDigestA << false << qint64(3) << kDigestA << false << false
        << V::Current << QString() << 1 << 0 << update;
    // Only the last extension is exchanged, so "a.b" stays whole. A missing index defers its pack
    // just as a changed one does.
    QTest::newRow("index with two dots")
        << "pack/a.b.eix" << qint64(3) << kDigestA << false << qint64(-1) << QString() << true << false
        << V::Fetch << "pack/a.b.epk" << 1 << 0 << update;

    // Own executable: exact name only; the marker is asked only when it differs.
    QTest::newRow("own executable changed")
        << kOwn << qint64(3) << kDigestA << false << qint64(3) << kDigestB << false << false
        << V::FetchOwnImage << QString() << 1 << 1 << update;
    // The marker turns the replacement of the running program into a skip. It is asked for once,
    // after the digests were found to differ.
    QTest::newRow("own executable changed, skip marker")
        << kOwn << qint64(3) << kDigestA << false << qint64(3) << kDigestB << false << true
        << V::SkipOwnImage << QString() << 1 << 1 << update;
    // With equal digests there is nothing to skip, so the marker isn't looked at even though it is
    // set.
    QTest::newRow("own executable current, skip marker")
        << kOwn << qint64(3) << kDigestA << false << qint64(3) << kDigestA << false << true
        << V::Current << QString() << 1 << 0 << update;
    // On Windows the player's "PATCHER.EXE" is the listed "patcher.exe".
    const bool anyCase = ownNameCase == Qt::CaseInsensitive;
    // Where names are matched exactly, "Patcher.exe" is an ordinary file: it is fetched and its
    // marker is never asked for. The expected verdict and the marker count both follow the host.
    QTest::newRow("own name in another case")
        << "Patcher.exe" << qint64(3) << kDigestA << false << qint64(3) << kDigestB << false << true
        << (anyCase ? V::SkipOwnImage : V::Fetch) << QString() << 1 << (anyCase ? 1 : 0) << update;
    // The whole list name is compared, not its last part, so a namesake in a subfolder is fetched
    // in spite of the marker.
    QTest::newRow("own name in a subfolder")
        << "bin/patcher.exe" << qint64(3) << kDigestA << false << qint64(3) << kDigestB << false << true
        << V::Fetch << QString() << 1 << 0 << update;

    // A verification also tests a pack's digest, once its length is right.
    const RunMode verify = RunMode::Verify;
    // The same facts as in the first row of the table, where an update called the pack current
    // without reading it. Here the digest is read once and defers it.
    QTest::newRow("verified: pack of listed size, other content")
        << "pack/Zone.epk" << qint64(3) << kDigestA << false << qint64(3) << kDigestB << false << false
        << V::DeferPack << "pack/zone.epk" << 1 << 0 << verify;
    QTest::newRow("verified: pack as listed")
        << "pack/Zone.epk" << qint64(3) << kDigestA << false << qint64(3) << kDigestA << false << false
        << V::Current << QString() << 1 << 0 << verify;
    // The size already settles it, which spares reading a whole pack only to learn that it
    // differs.
    QTest::newRow("verified: pack of another size, digest not read")
        << "pack/Zone.epk" << qint64(3) << kDigestA << false << qint64(4) << kDigestB << false << false
        << V::DeferPack << "pack/zone.epk" << 0 << 0 << verify;
    // The size matches but the file can't be opened, so its digest is absent. That counts as
    // different, not as verified.
    QTest::newRow("verified: pack that cannot be read")
        << "pack/Zone.epk" << qint64(3) << kDigestA << false << qint64(3) << QString() << true << false
        << V::DeferPack << "pack/zone.epk" << 1 << 0 << verify;
    // With no listed digest a pack falls back to its length, and the local digest isn't read.
    // Other files behave differently: "length only, file present" is fetched.
    QTest::newRow("verified: pack listed without a digest, by length")
        << "pack/Zone.epk" << qint64(3) << QString() << true << qint64(3) << kDigestB << false << false
        << V::Current << QString() << 0 << 0 << verify;
    QTest::newRow("verified: pack path is a folder")
        << "pack/Zone.epk" << qint64(0) << kDigestA << false << qint64(-2) << QString() << true << false
        << V::DeferPack << "pack/zone.epk" << 0 << 0 << verify;
    // Verification changes the rule for packs only. This row and the next two repeat cases from
    // the update and expect the same verdicts and counts.
    QTest::newRow("verified: file decided as in an update")
        << "granny2.dll" << qint64(3) << kDigestA << false << qint64(3) << kDigestB << false << false
        << V::Fetch << QString() << 1 << 0 << verify;
    QTest::newRow("verified: changed index")
        << "pack/root.eix" << qint64(3) << kDigestA << false << qint64(3) << kDigestB << false << false
        << V::Fetch << "pack/root.epk" << 1 << 0 << verify;
    QTest::newRow("verified: own executable changed")
        << kOwn << qint64(3) << kDigestA << false << qint64(3) << kDigestB << false << false
        << V::FetchOwnImage << QString() << 1 << 1 << verify;
}

void TestCheckRules::decideEntry()
{
    QFETCH(QString, name);
    QFETCH(qint64, length);
    QFETCH(QString, listed);
    QFETCH(bool, listedAbsent);
    QFETCH(qint64, localSize);
    QFETCH(QString, local);
    QFETCH(bool, localAbsent);
    QFETCH(bool, skipMarker);
    QFETCH(CheckVerdict, verdict);
    QFETCH(QString, deferred);
    QFETCH(int, digestCalls);
    QFETCH(int, markerCalls);
    QFETCH(RunMode, mode);

    CountingFacts disk;
    // Both -1 and -2 leave the size empty; only -2 also marks the path as not a regular file. A
    // decision therefore can't tell the two apart by size.
    if (localSize >= 0)
        disk.size = localSize;
    disk.notRegular = localSize == -2;
    disk.digest = digestOrAbsent(local, localAbsent);
    disk.skipMarker = skipMarker;

    const CheckDecision decision =
        ::decideEntry({name, length, digestOrAbsent(listed, listedAbsent)}, kOwn, disk.facts(), mode);

    QCOMPARE(decision.verdict, verdict);
    // An empty column stands for no deferred pack and is turned into an empty optional, because an
    // optional holding an empty string would not compare equal to it.
    QCOMPARE(decision.deferredPack, deferred.isEmpty() ? std::optional<QString>() : std::optional(deferred));
    // The counts are exact, so a read too many fails the test even when the verdict is right.
    // Reading a digest means reading the whole file, which is costly for packs.
    QCOMPARE(disk.digestCalls, digestCalls);
    QCOMPARE(disk.markerCalls, markerCalls);
    // Only an upper limit, because files judged by digest need no size.
    QVERIFY(disk.sizeCalls <= 1);
}

void TestCheckRules::digestReadErrorPropagates()
{
    // The size matches and the path is a regular file, so the only thing that can fail is reading
    // the digest.
    const LocalFacts failing{[] { return std::optional<qint64>(3); },
                             []() -> Digest { throw UpdateError(std::string("read error")); },
                             [] { return false; }, [] { return false; }};
    // A read error must leave decideEntry() as an exception. Taken for an absent digest, it would
    // turn into an ordinary verdict and the failure would go unseen.
    QVERIFY_THROWS_EXCEPTION(UpdateError,
                             ::decideEntry({QStringLiteral("granny2.dll"), 3, kDigestA}, kOwn, failing));
}

void TestCheckRules::isOwnName_data()
{
    QTest::addColumn<QString>("listName");
    QTest::addColumn<QString>("ownName");
    QTest::addColumn<bool>("exactly");   // matched with Qt::CaseSensitive
    QTest::addColumn<bool>("anyCase");   // matched with Qt::CaseInsensitive (Windows)
    QTest::newRow("same name") << "patcher.exe" << "patcher.exe" << true << true;
    QTest::newRow("typed in upper case") << "patcher.exe" << "PATCHER.EXE" << false << true;
    QTest::newRow("listed in mixed case") << "Patcher.Exe" << "patcher.exe" << false << true;
    QTest::newRow("another file") << "config.exe" << "patcher.exe" << false << false;
    // The folder is part of the list name, so only a file at the top of the game folder can be the
    // own program.
    QTest::newRow("same name below the top") << "bin/patcher.exe" << "patcher.exe" << false << false;
    // The two names are equal, yet the answer is no: an unknown own name must not match anything.
    QTest::newRow("no own name") << "" << "" << false << false;
}

void TestCheckRules::isOwnName()
{
    QFETCH(QString, listName);
    QFETCH(QString, ownName);
    QFETCH(bool, exactly);
    QFETCH(bool, anyCase);
    // The case rule is an argument, so both behaviours are tested on every host and not just the
    // one that is native there.
    QCOMPARE(::isOwnName(listName, ownName, Qt::CaseSensitive), exactly);
    QCOMPARE(::isOwnName(listName, ownName, Qt::CaseInsensitive), anyCase);
}

void TestCheckRules::packOfIndex_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("pack");  // empty: not an index

    QTest::newRow("index") << "pack/root.eix" << "pack/root.epk";
    // The result is in lower case throughout, ready to compare with the names that decideEntry()
    // defers.
    QTest::newRow("index in mixed case") << "Pack/Locale_RO.Eix" << "pack/locale_ro.epk";
    QTest::newRow("top-level index") << "root.eix" << "root.epk";
    QTest::newRow("pack") << "pack/root.epk" << QString();
    // ".eix" has to end the name; found further in, it makes no index.
    QTest::newRow("eix inside the name") << "pack/root.eix.bak" << QString();
    QTest::newRow("other file") << "granny2.dll" << QString();
}

void TestCheckRules::packOfIndex()
{
    QFETCH(QString, name);
    QFETCH(QString, pack);
    QCOMPARE(::packOfIndex(name), pack.isEmpty() ? std::optional<QString>() : std::optional(pack));
}

void TestCheckRules::guardedKeyFor_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("key");  // empty: not guarded

    // One row for each guarded name, taken from the program's own list, so a name added there is
    // tested without a change here. The key is the name without "pack/".
    for (const QString &key : guardedPackKeys())
        QTest::newRow(qPrintable(key)) << "pack/" + key << key;
    // Guarded names are matched exactly, unlike index and pack names, which are accepted in any
    // case.
    QTest::newRow("guarded name in other case") << "pack/Root.eix" << QString();
    QTest::newRow("folder in other case") << "PACK/root.eix" << QString();
    QTest::newRow("guarded file outside pack/") << "root.eix" << QString();
    // Only files directly in "pack/" are guarded; taking the last part of the path would wrongly
    // match this one.
    QTest::newRow("guarded file in a subfolder") << "pack/sub/root.eix" << QString();
    QTest::newRow("unguarded pack") << "pack/Zone.epk" << QString();
}

void TestCheckRules::guardedKeyFor()
{
    QFETCH(QString, name);
    QFETCH(QString, key);
    QCOMPARE(::guardedKeyFor(name), key.isEmpty() ? std::optional<QString>() : std::optional(key));
}

void TestCheckRules::mustFetchPack_data()
{
    QTest::addColumn<bool>("exists");
    QTest::addColumn<bool>("deferred");
    QTest::addColumn<bool>("partial");
    QTest::addColumn<bool>("fetch");

    // The only combination that fetches nothing: the pack exists, wasn't deferred and has no
    // partial file. Each of the other rows breaks at least one of these conditions.
    QTest::newRow("present, not deferred, no partial") << true << false << false << false;
    QTest::newRow("present, deferred") << true << true << false << true;
    // A leftover partial file shows that a download of this pack didn't finish, so the pack is
    // fetched although a file of that name exists.
    QTest::newRow("present, partial left over") << true << false << true << true;
    QTest::newRow("missing") << false << false << false << true;
    QTest::newRow("missing, deferred, partial") << false << true << true << true;
}

void TestCheckRules::mustFetchPack()
{
    QFETCH(bool, exists);
    QFETCH(bool, deferred);
    QFETCH(bool, partial);
    QFETCH(bool, fetch);
    QCOMPARE(::mustFetchPack(exists, deferred, partial), fetch);
}

PATCHER_TEST_MAIN(TestCheckRules)
void TestCheckRules::entryRefusal_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("hasDigest");
    QTest::addColumn<ListTrust>("trust");
    QTest::addColumn<QString>("refusal");  // a part of the line; empty: accepted

    // Trust decides one thing in these rows: a signed list must give a digest for every entry,
    // while an unsigned one may give a length alone.
    const ListTrust plain = ListTrust::Unsigned;
    const ListTrust signedList = ListTrust::Signed;
    QTest::newRow("file with a digest") << "lib/a.dll" << true << plain << "";
    QTest::newRow("file with a digest, signed") << "lib/a.dll" << true << signedList << "";
    QTest::newRow("length alone") << "readme.txt" << false << plain << "";
    QTest::newRow("own executable") << kOwn << true << signedList << "";
    // A signature over the list vouches for a file's content only through its digest; a length
    // says nothing about what is in the file.
    QTest::newRow("length alone, signed") << "readme.txt" << false << signedList
                                          << "refused list entry \"readme.txt\": a length without a digest";
    QTest::newRow("pack by length alone, signed") << "pack/a.epk" << false << signedList << "without a digest";
    // Neither packs nor the own program are exempt from the digest rule.
    QTest::newRow("own executable by length alone, signed") << kOwn << false << signedList << "without a digest";
    QTest::newRow("name rule") << "a|b.txt" << true << plain << "refused list name \"a|b.txt\": contains \"|\"";
    // This entry breaks two rules, and the line has to name the first: the name is tested before
    // the digest.
    QTest::newRow("name rule before the digest") << "../x" << false << signedList << "refused list name";
    QTest::newRow("control character written out") << "a\x01" << true << plain << "refused list name \"a\\u0001\"";
    QTest::newRow("signing time record") << "pl.txt.timestamp" << true << plain << "signing time";
    // Refused in capitals too, since "PL.TXT.TIMESTAMP" is the same file on a system that ignores
    // case. A signed list gets no exception.
    QTest::newRow("signing time record in capitals") << "PL.TXT.TIMESTAMP" << true << signedList << "signing time";
    // Windows can give a long name a second, short one of this form. Written through it, the
    // record would be replaced without its real name ever being listed.
    QTest::newRow("short name of the signing time record") << "PLTXT~1.TIM" << true << plain << "short name";
    // The own name is "patcher.exe" here, so its marker is recognised in another case as well.
    QTest::newRow("own skip marker") << "Patcher.exe.skip" << true << plain << "skip marker";
    QTest::newRow("lock") << "patcher.lock" << true << plain << "lock";
    // The ending decides, in any folder; fileOutsideRefusal() likewise treats "data/x.part" as the
    // partial file of "data/x".
    QTest::newRow("partial file") << "pack/a.epk.part" << true << plain << ".part";
    QTest::newRow("unpacking temporary") << "a.dll.4.extracting" << true << plain << ".extracting";
}

void TestCheckRules::entryRefusal()
{
    QFETCH(QString, name);
    QFETCH(bool, hasDigest);
    QFETCH(ListTrust, trust);
    QFETCH(QString, refusal);
    const std::optional<QString> line =
        ::entryRefusal({name, 3, hasDigest ? Digest(kDigestA) : Digest()}, kOwn, trust);
    // A line is returned exactly when the entry is refused; an accepted entry gives an empty
    // optional, not an empty line.
    QCOMPARE(line.has_value(), !refusal.isEmpty());
    if (line) {
        QVERIFY2(line->contains(refusal), qPrintable(*line));
        // The line quotes a name taken from the list, and a line break in it could pass for a
        // further message.
        QVERIFY(!line->contains(u'\n'));
    }
}

void TestCheckRules::isWithinFolder_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("root");
    QTest::addColumn<bool>("caseInsensitive");
    QTest::addColumn<bool>("within");
    QTest::newRow("the folder itself") << "/g/game" << "/g/game" << false << true;
    QTest::newRow("beneath it") << "/g/game/pack/a" << "/g/game" << false << true;
    // "/g/game2/a" begins with the text "/g/game", so comparing prefixes isn't enough: the match
    // has to end at a slash.
    QTest::newRow("beside it, same prefix") << "/g/game2/a" << "/g/game" << false << false;
    QTest::newRow("its parent") << "/g" << "/g/game" << false << false;
    QTest::newRow("another case, case kept") << "/g/Game/a" << "/g/game" << false << false;
    QTest::newRow("another case on Windows") << "C:/Games/X/a" << "c:/games/x" << true << true;
    QTest::newRow("a drive's root") << "C:/a" << "C:/" << true << true;
    QTest::newRow("the root") << "/etc" << "/" << false << true;
}

void TestCheckRules::isWithinFolder()
{
    QFETCH(QString, path);
    QFETCH(QString, root);
    QFETCH(bool, caseInsensitive);
    QFETCH(bool, within);
    QCOMPARE(::isWithinFolder(path, root, caseInsensitive ? Qt::CaseInsensitive : Qt::CaseSensitive), within);
}

void TestCheckRules::fileOutsideRefusal_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("refusal");  // a part of it; empty: inside
    // The game folder holds: pack -> ../outside, alias -> data, gone -> ../nowhere,
    // data/, and data/x.part -> ../../outside/x.
    QTest::newRow("top-level file") << "a.dll" << "";
    QTest::newRow("file in a real folder") << "data/a.dll" << "";
    // Neither folder exists yet, which is no reason to refuse: what counts is where the nearest
    // existing folder lies.
    QTest::newRow("file in a folder not made yet") << "new/deeper/a.dll" << "";
    // A link isn't refused for being one, only for where it leads, and this one ends in "data".
    QTest::newRow("file in a link that stays inside") << "alias/a.dll" << "";
    QTest::newRow("file in a linked folder") << "pack/root.epk" << "\"pack\" leads outside the game folder";
    // "pack/new" doesn't exist, so the line names "pack", the deepest folder that does. In the
    // next row "pack/sub" exists behind the link and is named itself.
    QTest::newRow("file below a linked folder, not made yet") << "pack/new/a.epk" << "\"pack\" leads outside";
    QTest::newRow("file below a linked folder that exists") << "pack/sub/a.epk" << "\"pack/sub\" leads outside";
    // The link exists but its target doesn't. Treated like a folder not made yet, it would be
    // accepted, and its target may lie anywhere.
    QTest::newRow("file in a dangling link") << "gone/a.dll" << "leads nowhere";
    // The folder is inside and "data/x" is harmless in itself, but writing its partial file would
    // follow the link out of the game folder.
    QTest::newRow("partial file that is a link") << "data/x" << "partial file \"data/x.part\" is a symbolic link";
}

void TestCheckRules::fileOutsideRefusal()
{
    if constexpr (hostIsWindows)
        QSKIP("symbolic links need a privilege on Windows");
    QFETCH(QString, name);
    QFETCH(QString, refusal);
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString game = dir.filePath(QStringLiteral("game"));
    QVERIFY(QDir().mkpath(game + QStringLiteral("/data")));
    // "sub" is all that is ever made in "outside". The listing at the end must show it alone,
    // which proves that neither a folder such as "new" nor the link target "x" was created by
    // asking.
    QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("outside/sub"))));
    // QFile::link() takes the target first and the link's name second.
    QVERIFY(QFile::link(dir.filePath(QStringLiteral("outside")), game + QStringLiteral("/pack")));
    QVERIFY(QFile::link(game + QStringLiteral("/data"), game + QStringLiteral("/alias")));
    // "nowhere" is never created, which is what leaves this link dangling.
    QVERIFY(QFile::link(dir.filePath(QStringLiteral("nowhere")), game + QStringLiteral("/gone")));
    QVERIFY(QFile::link(dir.filePath(QStringLiteral("outside/x")), game + QStringLiteral("/data/x.part")));

    // The game folder is passed with its trailing slash and the name relative to it, as the list
    // gives it.
    const std::optional<QString> found = ::fileOutsideRefusal(game + u'/', name);
    QCOMPARE(found.value_or(QString()).isEmpty(), refusal.isEmpty());
    if (found)
        QVERIFY2(found->contains(refusal), qPrintable(*found));
    // Asking writes nothing.
    QCOMPARE(QDir(dir.filePath(QStringLiteral("outside"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList{"sub"});
}

#include "tst_checkrules.moc"
