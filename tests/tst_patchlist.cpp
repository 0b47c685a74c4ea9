// The patch list reader: line rules, taking sections with defaults and
// expansion, splitting [Files] values, the list-name check and the archive
// URL schemes a list may name.
#include "archivescheme.h"
#include "errors.h"
#include "patchlist.h"
#include "testmain.h"

#include <QtTest>

namespace {

// "key=value|key=value": one line per section, readable in a failure message.
QString describe(const Section &section)
{
    QStringList parts;
    for (const SectionEntry &entry : section)
        parts.append(entry.key + u'=' + entry.value);
    return parts.join(u'|');
}

// A chain of references k1 -> k2 -> ... -> kN -> "end", taken through "v".
QByteArray referenceChain(int length)
{
    QByteArray list = "[Main]\nv=%(k1)s\n";
    for (int i = 1; i < length; ++i)
        list += "k" + QByteArray::number(i) + "=%(k" + QByteArray::number(i + 1) + ")s\n";
    list += "k" + QByteArray::number(length) + "=end\n";
    return list;
}

} // namespace

class TestPatchList : public QObject
{
    Q_OBJECT

private slots:
    void takeSection_data();
    void takeSection();
    void readFails_data();
    void readFails();
    void takeSectionFails_data();
    void takeSectionFails();
    void hasSection_data();
    void hasSection();
    void sectionValue();
    void splitEntryValue_data();
    void splitEntryValue();
    void isValidListName_data();
    void isValidListName();
    void listedNameRefusal_data();
    void listedNameRefusal();
    void caseCollisions_data();
    void caseCollisions();
    void isArchiveScheme_data();
    void isArchiveScheme();
};

void TestPatchList::takeSection_data()
{
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");

    // Line endings, blanks, comments.
    QTest::newRow("LF") << QByteArray("[Main]\nsize=1\nhash=ab\n") << "Main" << "size=1|hash=ab";
    QTest::newRow("CRLF reads like LF") << QByteArray("[Main]\r\nsize=1\r\nhash=ab\r\n") << "Main" << "size=1|hash=ab";
    QTest::newRow("no final line feed") << QByteArray("[Main]\nsize=1") << "Main" << "size=1";
    QTest::newRow("blank and whitespace-only lines") << QByteArray("\n  \t\n[Main]\n\n \r\nsize=1\n") << "Main" << "size=1";
    QTest::newRow("comment line then header") << QByteArray("# list\n; also\n[Main]\nsize=1\n") << "Main" << "size=1";
    QTest::newRow("rem comments in any case")
        << QByteArray("rem first\n[Main]\nREM x=1\nRem\tcomment\nrem\nsize=1\n") << "Main" << "size=1";
    QTest::newRow("rem only as a whole first word")
        << QByteArray("[Main]\nremark=1\nrem=2\nrem:3\n") << "Main" << "remark=1|rem=3";
    QTest::newRow("comment marks only at line start") << QByteArray("[Main]\na=#1\n") << "Main" << "a=#1";

    // Continuation lines.
    QTest::newRow("continuation joined with a line feed")
        << QByteArray("[Main]\na=one\n   two  \n\tthree\nb=2\n") << "Main" << "a=one\ntwo\nthree|b=2";
    QTest::newRow("continuation across blank and comment lines")
        << QByteArray("[Main]\na=one\n\n# c\n two\n") << "Main" << "a=one\ntwo";
    QTest::newRow("continuation keeps its semicolons") << QByteArray("[Main]\na=1\n x ;y\n") << "Main" << "a=1\nx ;y";
    QTest::newRow("continuation of a repeated key")
        << QByteArray("[Main]\na=1\nb=2\na=3\n more\n") << "Main" << "a=3\nmore|b=2";
    QTest::newRow("continuation of an empty value") << QByteArray("[Main]\na=\"\"\n x\n") << "Main" << "a=\nx";

    // Section headers.
    QTest::newRow("rest of header line ignored") << QByteArray("[Main] trailing ; text\nsize=1\n") << "Main" << "size=1";
    QTest::newRow("name ends at first bracket") << QByteArray("[Ma]in]\nsize=1\n") << "Ma" << "size=1";
    QTest::newRow("name kept with its spaces") << QByteArray("[ Main ]\nsize=1\n") << " Main " << "size=1";
    QTest::newRow("repeated header continues the section")
        << QByteArray("[Files]\na=1\n[Main]\nx=1\n[Files]\nb=2\na=3\n") << "Files" << "a=3|b=2";
    QTest::newRow("empty section") << QByteArray("[Main]\n[Pack]\nx=1\n") << "Main" << "";

    // Entries.
    QTest::newRow("upper-case keys kept") << QByteArray("[Files]\nPack/Root.EIX=1 ab\n") << "Files" << "Pack/Root.EIX=1 ab";
    QTest::newRow("key trailing whitespace removed") << QByteArray("[Main]\nmy key \t= v\n") << "Main" << "my key=v";
    QTest::newRow("colon separator") << QByteArray("[Main]\nsize: 12\n") << "Main" << "size=12";
    QTest::newRow("first separator wins") << QByteArray("[Main]\na:b=c\nd=e:f\n") << "Main" << "a=b=c|d=e:f";
    QTest::newRow("value whitespace trimmed") << QByteArray("[Main]\na =  x y \t\n") << "Main" << "a=x y";
    QTest::newRow("empty value") << QByteArray("[Main]\na=\n") << "Main" << "a=";
    QTest::newRow("key may start with a bracket") << QByteArray("[Main]\n[]=1\n") << "Main" << "[]=1";
    QTest::newRow("inline comment after whitespace") << QByteArray("[Main]\na=x ;c\nb=y\t; c\n") << "Main" << "a=x|b=y";
    QTest::newRow("semicolon without whitespace kept") << QByteArray("[Main]\na=x;c\n") << "Main" << "a=x;c";
    QTest::newRow("only the first semicolon decides") << QByteArray("[Main]\na=x;y ;z\n") << "Main" << "a=x;y ;z";
    QTest::newRow("comment right after separator and space") << QByteArray("[Main]\na= ;c\n") << "Main" << "a=";
    QTest::newRow("semicolon first in value kept") << QByteArray("[Main]\na=;c\n") << "Main" << "a=;c";
    QTest::newRow("two quotes mean empty") << QByteArray("[Main]\na=\"\"\nb= \"\" ;c\n") << "Main" << "a=|b=";
    QTest::newRow("other quotes kept") << QByteArray("[Main]\na=\"x\"\nb=\"\"x\n") << "Main" << "a=\"x\"|b=\"\"x";
    QTest::newRow("key written twice keeps first place, second value")
        << QByteArray("[Files]\na=1 x\nb=2 y\na=3 z\n") << "Files" << "a=3 z|b=2 y";
    QTest::newRow("UTF-8 decoded") << QByteArray("[Main]\nn\xc3\xa9=\xc8\x9b\n") << "Main" << QString::fromUtf8("n\xc3\xa9=\xc8\x9b");
    QTest::newRow("no-break space is not whitespace")
        << QByteArray("[Main]\na=\xc2\xa0x\xc2\xa0\n") << "Main" << QString::fromUtf8("a=\xc2\xa0x\xc2\xa0");

    // Defaults.
    QTest::newRow("default entry comes first")
        << QByteArray("[DEFAULT]\nd=1\n[Files]\na=2\n") << "Files" << "d=1|a=2";
    QTest::newRow("own key takes the default's place")
        << QByteArray("[DEFAULT]\nd=1\ne=2\n[Files]\na=3\ne=4\n") << "Files" << "d=1|e=4|a=3";
    QTest::newRow("defaults written after the section")
        << QByteArray("[Files]\na=1\n[DEFAULT]\nd=2\n") << "Files" << "d=2|a=1";
    QTest::newRow("defaults header before any other") << QByteArray("[DEFAULT]\n[Main]\n") << "Main" << "";
    QTest::newRow("lower-case default is a plain section")
        << QByteArray("[default]\nd=1\n[Files]\na=2\n") << "Files" << "a=2";

    // Expansion.
    QTest::newRow("reference in the same section")
        << QByteArray("[Main]\nhost=h\ndownload=ftp://%(host)s/main.zip\n") << "Main" << "host=h|download=ftp://h/main.zip";
    QTest::newRow("reference to a default")
        << QByteArray("[DEFAULT]\nhost=h\n[Main]\nurl=%(host)s/m\n") << "Main" << "host=h|url=h/m";
    QTest::newRow("own value wins over the default in a reference")
        << QByteArray("[DEFAULT]\nhost=d\nurl=%(host)s\n[Main]\nhost=own\n") << "Main" << "host=own|url=own";
    QTest::newRow("reference to a later key") << QByteArray("[Main]\na=%(b)s!\nb=x\n") << "Main" << "a=x!|b=x";
    QTest::newRow("references are case-exact") << QByteArray("[Main]\nHost=H\nhost=h\na=%(Host)s\n") << "Main" << "Host=H|host=h|a=H";
    QTest::newRow("nested references") << QByteArray("[Main]\na=%(b)s\nb=<%(c)s>\nc=z\n") << "Main" << "a=<z>|b=<z>|c=z";
    QTest::newRow("double percent in an expanded value") << QByteArray("[Main]\nx=9\np=%(x)s%%\n") << "Main" << "x=9|p=9%";
    QTest::newRow("value without a reference is kept raw") << QByteArray("[Main]\np=50%% 5%\n") << "Main" << "p=50%% 5%";
    QTest::newRow("percent brought in by the last round is kept")
        << QByteArray("[Main]\nx=5%\na=%(x)s\n") << "Main" << "x=5%|a=5%";
    QTest::newRow("chain of 10 references expands") << referenceChain(10) << "Main"
        << "v=end|k1=end|k2=end|k3=end|k4=end|k5=end|k6=end|k7=end|k8=end|k9=end|k10=end";
    QTest::newRow("broken reference elsewhere does not matter")
        << QByteArray("[Main]\na=1\n[Pack]\nb=%(nothing)s\n") << "Main" << "a=1";
}

void TestPatchList::takeSection()
{
    QFETCH(QByteArray, list);
    QFETCH(QString, name);
    QFETCH(QString, expected);
    const PatchList patchList = PatchList::read(list);
    QCOMPARE(describe(patchList.section(name)), expected);
}

void TestPatchList::readFails_data()
{
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<QStringList>("inMessage");

    QTest::newRow("key line first") << QByteArray("size=1\n[Main]\n") << QStringList{"line 1: no section header"};
    QTest::newRow("key line after a comment") << QByteArray("# c\n\nsize=1\n[Main]\n") << QStringList{"line 3: no section header"};
    QTest::newRow("indented line first") << QByteArray("  x\n[Main]\n") << QStringList{"line 1: no section header"};
    QTest::newRow("empty brackets are no header") << QByteArray("[]\n[Main]\n") << QStringList{"line 1: no section header"};
    QTest::newRow("unclosed header") << QByteArray("[Main\nsize=1\n") << QStringList{"line 1: no section header"};
    QTest::newRow("line without separator") << QByteArray("[Main]\nsize=1\njunk\n") << QStringList{"unreadable line(s) 3"};
    QTest::newRow("line starting with a separator") << QByteArray("[Main]\n=1\n:2\n") << QStringList{"unreadable line(s) 2, 3"};
    QTest::newRow("indented line with no entry since header")
        << QByteArray("[Main]\na=1\n[Pack]\n  b=2\n") << QStringList{"unreadable line(s) 4"};
    QTest::newRow("empty brackets after a header") << QByteArray("[Main]\n[]\n") << QStringList{"unreadable line(s) 2"};
    // The reading goes on past an error line, so every one is named.
    QTest::newRow("error lines fail after the whole list")
        << QByteArray("[Main]\nbad one\nsize=1\n[Files]\nbad two\na=1 x\n") << QStringList{"unreadable line(s) 2, 5"};
}

void TestPatchList::readFails()
{
    QFETCH(QByteArray, list);
    QFETCH(QStringList, inMessage);
    try {
        PatchList::read(list);
        QFAIL("the list was read");
    } catch (const UpdateError &error) {
        const QString message = QString::fromStdString(error.what());
        for (const QString &part : inMessage)
            QVERIFY2(message.contains(part), qPrintable(message));
    }
}

void TestPatchList::takeSectionFails_data()
{
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<QString>("name");

    QTest::newRow("missing section") << QByteArray("[Main]\n") << "Pack";
    QTest::newRow("section names are case-exact") << QByteArray("[Main]\n") << "main";
    QTest::newRow("defaults are no section") << QByteArray("[DEFAULT]\na=1\n") << "DEFAULT";
    QTest::newRow("reference to a missing key") << QByteArray("[Main]\na=%(b)s\n") << "Main";
    QTest::newRow("reference to another section's key") << QByteArray("[Pack]\nb=1\n[Main]\na=%(b)s\n") << "Main";
    QTest::newRow("missing key in a default's reference") << QByteArray("[DEFAULT]\nd=%(x)s\n[Main]\n") << "Main";
    QTest::newRow("self reference never ends") << QByteArray("[Main]\na=%(a)s\n") << "Main";
    QTest::newRow("chain of 11 references") << referenceChain(11) << "Main";
    // Forty self-references multiply forty-fold with every round: without a
    // bound the value would reach gigabytes long before the tenth round.
    QTest::newRow("references that multiply every round") << "[Main]\na=" + QByteArray("%(a)s").repeated(40) + "\n"
                                                            << "Main";
    // Many keys that each stay below any one-value bound still share one budget.
    QByteArray manyKeys = "[Main]\nseed=" + QByteArray("x").repeated(1000) + "\nk0=" + QByteArray("%(seed)s").repeated(100) + "\n";
    for (int k = 1; k < 400; ++k)  // each expands to 100,000 characters in two rounds
        manyKeys += "k" + QByteArray::number(k) + "=%(k0)s\n";
    QTest::newRow("many large expansions") << manyKeys << "Main";
    QTest::newRow("lone percent in an expanded value") << QByteArray("[Main]\nx=1\na=%(x)s 5%\n") << "Main";
    QTest::newRow("other conversion than s") << QByteArray("[Main]\nx=1\na=%(x)d\n") << "Main";
    QTest::newRow("unclosed reference") << QByteArray("[Main]\nx=1\na=%(x\n") << "Main";
}

void TestPatchList::takeSectionFails()
{
    QFETCH(QByteArray, list);
    QFETCH(QString, name);
    const PatchList patchList = PatchList::read(list);
    QVERIFY_THROWS_EXCEPTION(UpdateError, patchList.section(name));
}

void TestPatchList::hasSection_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("expected");

    QTest::newRow("opened") << "Main" << true;
    QTest::newRow("opened without entries") << "Pack" << true;
    QTest::newRow("other case") << "main" << false;
    QTest::newRow("never opened") << "Files" << false;
    QTest::newRow("defaults") << "DEFAULT" << false;
}

void TestPatchList::hasSection()
{
    QFETCH(QString, name);
    QFETCH(bool, expected);
    const PatchList patchList = PatchList::read("[DEFAULT]\nd=1\n[Main]\nsize=1\n[Pack]\n");
    QCOMPARE(patchList.hasSection(name), expected);
}

void TestPatchList::sectionValue()
{
    const Section main = PatchList::read("[DEFAULT]\nd=0\n[Main]\nsize=12\nhash=\"\"\n").section("Main");
    QCOMPARE(::sectionValue(main, "size"), QString("12"));
    QCOMPARE(::sectionValue(main, "d"), QString("0"));
    QCOMPARE(::sectionValue(main, "hash"), QString(""));
    QVERIFY_THROWS_EXCEPTION(UpdateError, ::sectionValue(main, "download"));
    QVERIFY_THROWS_EXCEPTION(UpdateError, ::sectionValue(main, "Size"));
}

void TestPatchList::splitEntryValue_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<qint64>("length");
    QTest::addColumn<bool>("hasDigest");
    QTest::addColumn<QString>("digest");

    QTest::newRow("length and digest") << "1234 900150983cd24fb0d6963f7d28e17f72" << qint64(1234) << true
                                       << "900150983cd24fb0d6963f7d28e17f72";
    QTest::newRow("upper-case digest lowered") << "3 900150983CD24FB0D6963F7D28E17F72" << qint64(3) << true
                                               << "900150983cd24fb0d6963f7d28e17f72";
    QTest::newRow("third field ignored") << "3 abc rest of it" << qint64(3) << true << "abc";
    QTest::newRow("number alone, no digest") << "3" << qint64(3) << false << "";
    QTest::newRow("empty value") << "" << qint64(0) << false << "";
    QTest::newRow("non-number length keeps its digest") << "big abc" << qint64(0) << true << "abc";
    QTest::newRow("two spaces give an empty digest") << "3  abc" << qint64(3) << true << "";
    QTest::newRow("trailing space gives an empty digest") << "3 " << qint64(3) << true << "";
    QTest::newRow("empty length field") << " abc" << qint64(0) << true << "abc";
    QTest::newRow("plus sign") << "+7 abc" << qint64(7) << true << "abc";
    QTest::newRow("minus sign") << "-7 abc" << qint64(-7) << true << "abc";
    QTest::newRow("tabs around the length") << "\t42\t abc" << qint64(42) << true << "abc";
    QTest::newRow("sign alone") << "- abc" << qint64(0) << true << "abc";
    QTest::newRow("two signs") << "+-1 abc" << qint64(0) << true << "abc";
    QTest::newRow("digits then text") << "12kb abc" << qint64(0) << true << "abc";
    QTest::newRow("hexadecimal") << "0x10 abc" << qint64(0) << true << "abc";
    QTest::newRow("decimal point") << "1.0 abc" << qint64(0) << true << "abc";
    QTest::newRow("beyond 32 bits") << "5000000000 abc" << qint64(5000000000) << true << "abc";
    QTest::newRow("largest 64-bit") << "9223372036854775807 a" << std::numeric_limits<qint64>::max() << true << "a";
    QTest::newRow("smallest 64-bit") << "-9223372036854775808 a" << std::numeric_limits<qint64>::min() << true << "a";
    QTest::newRow("beyond 64 bits") << "9223372036854775808 a" << qint64(0) << true << "a";
    QTest::newRow("leading zeros") << "007 a" << qint64(7) << true << "a";
    QTest::newRow("non-ASCII digits") << QString::fromUtf8("\xd9\xa3 a") << qint64(0) << true << "a";
}

void TestPatchList::splitEntryValue()
{
    QFETCH(QString, value);
    QFETCH(qint64, length);
    QFETCH(bool, hasDigest);
    QFETCH(QString, digest);
    const FileValue split = ::splitEntryValue(value);
    QCOMPARE(split.length, length);
    QCOMPARE(split.digest.has_value(), hasDigest);
    if (hasDigest)
        QCOMPARE(*split.digest, digest);
}

void TestPatchList::isValidListName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("cause");  // empty: accepted; else a word of the refusal

    QTest::newRow("pack file") << "pack/root.epk" << "";
    QTest::newRow("top-level file") << "config.exe" << "";
    QTest::newRow("dots inside a component") << "a..b/c" << "";
    QTest::newRow("hidden file") << ".hidden/.x" << "";
    QTest::newRow("inner space") << "Ostrid Privat/a b.txt" << "";
    QTest::newRow("non-ASCII") << QStringLiteral("\u015etefan/m\u0103r.txt") << "";
    QTest::newRow("device name inside a longer word") << "CONFIG.SYS" << "";
    QTest::newRow("device name after another word") << "my con.txt" << "";
    QTest::newRow("port number 10") << "COM10" << "";
    QTest::newRow("port without number") << "lpt.txt" << "";
    QTest::newRow("console input without its dollar") << "conin.txt" << "";
    QTest::newRow("console output inside a longer word") << "conout$s.txt" << "";
    QTest::newRow("tilde without digits") << "a~b.txt" << "";
    QTest::newRow("tilde and digits in a long stem") << "savegame~1.txt" << "";
    QTest::newRow("tilde and digits before a long extension") << "data~1.text" << "";
    QTest::newRow("tilde and digits before two extensions") << "a~1.tar.gz" << "";
    QTest::newRow("tilde and digits inside the stem") << "a~1b.txt" << "";
    QTest::newRow("backup tilde") << "config.ini~" << "";

    QTest::newRow("empty") << "" << "empty";
    QTest::newRow("parent first") << "../x" << "\"..\"";
    QTest::newRow("parent deeper") << "a/../../x" << "\"..\"";
    QTest::newRow("parent with backslashes") << "a\\..\\x" << "\"..\"";
    QTest::newRow("parent last") << "a/.." << "\"..\"";
    QTest::newRow("parent alone") << ".." << "\"..\"";
    QTest::newRow("leading slash") << "/x" << "absolute";
    QTest::newRow("leading backslash") << "\\x" << "absolute";
    QTest::newRow("drive prefix") << "C:x" << "drive";
    QTest::newRow("lower-case drive prefix") << "c:/x" << "drive";
    QTest::newRow("drive alone") << "d:" << "drive";

    QTest::newRow("dot component first") << "./a" << "\".\" component";
    QTest::newRow("dot component inside") << "a/./b" << "\".\" component";
    QTest::newRow("dot component with backslash") << "a\\.\\b" << "\".\" component";
    QTest::newRow("double slash") << "a//b" << "empty folder component";
    QTest::newRow("trailing slash") << "pack/" << "empty folder component";
    QTest::newRow("file ending in a dot") << "readme." << "ending in";
    QTest::newRow("folder ending in dots") << "a../c" << "ending in";
    QTest::newRow("three dots") << "..." << "ending in";
    QTest::newRow("file ending in a space") << "readme.txt " << "ending in";
    QTest::newRow("folder ending in a space") << "pack /root.eix" << "ending in";

    QTest::newRow("NUL character") << QString(QStringLiteral("a") + QChar(0) + QStringLiteral("b")) << "U+0000";
    QTest::newRow("start of heading") << "a\x01" "b" << "U+0001";
    QTest::newRow("tab") << "a\tb" << "U+0009";
    QTest::newRow("escape") << "\x1b[2J" << "U+001B";
    QTest::newRow("unit separator") << "a\x1f" << "U+001F";
    QTest::newRow("delete") << "a\x7f" "b" << "U+007F";

    QTest::newRow("CON") << "CON" << "device name";
    QTest::newRow("con with an extension") << "con.txt" << "device name";
    QTest::newRow("nul as a folder") << "Nul/x.dll" << "device name";
    QTest::newRow("aux with two extensions") << "pack/aux.tar.gz" << "device name";
    QTest::newRow("PRN") << "prn" << "device name";
    QTest::newRow("COM1") << "COM1" << "device name";
    QTest::newRow("com9 with an extension") << "bin/com9.log" << "device name";
    QTest::newRow("LPT1") << "lpt1" << "device name";
    QTest::newRow("Lpt9 as a folder") << "Lpt9/a" << "device name";
    QTest::newRow("space before the extension") << "CON .txt" << "device name";
    QTest::newRow("superscript port number") << QStringLiteral("COM\u00b9") << "device name";
    QTest::newRow("CONIN$") << "CONIN$" << "device name";
    QTest::newRow("conout$ with an extension") << "bin/conout$.log" << "device name";
    QTest::newRow("Conin$ as a folder") << "Conin$/a" << "device name";
    QTest::newRow("CONOUT$ with a space before the extension") << "CONOUT$ .txt" << "device name";

    // Characters Windows does not allow in a name, a ":" after the first two included.
    const QString windows = QStringLiteral("does not allow");
    QTest::newRow("colon later in the name") << "ab:c" << windows;
    QTest::newRow("digit then colon") << "1:x" << windows;
    QTest::newRow("stream suffix") << "pl.txt.timestamp::$DATA" << windows;
    QTest::newRow("less than") << "a<b.txt" << windows;
    QTest::newRow("greater than") << "pack/a>b" << windows;
    QTest::newRow("double quote") << "say\"hi\".txt" << windows;
    QTest::newRow("pipe in a folder") << "a|b/c.txt" << windows;
    QTest::newRow("question mark") << "what?.txt" << windows;
    QTest::newRow("asterisk") << "*.dll" << windows;

    // Short names Windows gives files beside their long names.
    const QString alias = QStringLiteral("short name");
    QTest::newRow("short name of a folder") << "PROGRA~1/x.dll" << alias;
    QTest::newRow("short name of the signing time record") << "PLTXT~1.TIM" << alias;
    QTest::newRow("short name in lower case") << "pltxt~1.tim" << alias;
    QTest::newRow("short name of a pack") << "pack/ROOT~12.EPK" << alias;
    QTest::newRow("short name without an extension") << "UPDATE~1" << alias;
    QTest::newRow("short name with a one-letter extension") << "A~1.B" << alias;
    QTest::newRow("hash-like short name") << "PL1A2B~1.TXT" << alias;
}

void TestPatchList::isValidListName()
{
    QFETCH(QString, name);
    QFETCH(QString, cause);
    const std::optional<QString> refusal = listNameRefusal(name);
    QCOMPARE(::isValidListName(name), cause.isEmpty());
    if (refusal)
        QVERIFY2(refusal->contains(cause), qPrintable(*refusal));
}

void TestPatchList::listedNameRefusal_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("ownName");
    QTest::addColumn<QString>("cause");  // empty: accepted; else a word of the refusal

    const QString own = QStringLiteral("patcher.exe");
    QTest::newRow("plain file") << "lib/a.dll" << own << "";
    QTest::newRow("own executable: its self-update") << "patcher.exe" << own << "";
    QTest::newRow("own executable in another case") << "Patcher.EXE" << own << "";
    QTest::newRow("signing time record below the top") << "backup/pl.txt.timestamp" << own << "";
    QTest::newRow("lock below the top") << "data/patcher.lock" << own << "";
    QTest::newRow("another program's skip marker") << "config.exe.skip" << own << "";
    QTest::newRow("archive name below the top") << "old/main.zip" << own << "";
    QTest::newRow("part inside the name") << "a.part.txt" << own << "";
    QTest::newRow("skip marker, executable unknown") << "patcher.exe.skip" << "" << "";

    QTest::newRow("signing time record") << "pl.txt.timestamp" << own << "signing time";
    QTest::newRow("signing time record in capitals") << "PL.TXT.Timestamp" << own << "signing time";
    QTest::newRow("signing time record, executable unknown") << "pl.txt.timestamp" << "" << "signing time";
    QTest::newRow("signing time record with a trailing dot") << "pl.txt.timestamp." << own << "ending in";
    QTest::newRow("short name of the signing time record") << "PLTXT~1.TIM" << own << "short name";
    QTest::newRow("update script") << "UPDATEPATCHER.CMD" << own << "self-update script";
    QTest::newRow("lock") << "Patcher.Lock" << own << "lock";
    QTest::newRow("main archive") << "Main.zip" << own << "base archive";
    QTest::newRow("pack archive") << "PACK.ZIP" << own << "base archive";
    QTest::newRow("partial file") << "pack/root.epk.part" << own << ".part";
    QTest::newRow("partial file in capitals") << "lib/A.PART" << own << ".part";
    QTest::newRow("folder named like a partial file") << "x.part/y.txt" << own << ".part";
    QTest::newRow("unpacking temporary") << "granny2.dll.1.extracting" << own << ".extracting";
    QTest::newRow("unpacking temporary in a folder") << "pack/Zone.epk.7.EXTRACTING" << own << ".extracting";
    QTest::newRow("own skip marker") << "patcher.exe.skip" << own << "skip marker";
    QTest::newRow("own skip marker in another case") << "PATCHER.exe.Skip" << own << "skip marker";
    QTest::newRow("own log file") << "patcher.log" << own << "log file";
    QTest::newRow("own previous log file") << "Patcher.LOG.1" << own << "log file";
    QTest::newRow("name rule first") << "pack/a?.part" << own << "does not allow";
}

void TestPatchList::listedNameRefusal()
{
    QFETCH(QString, name);
    QFETCH(QString, ownName);
    QFETCH(QString, cause);
    const std::optional<QString> refusal = ::listedNameRefusal(name, ownName);
    QCOMPARE(refusal.has_value(), !cause.isEmpty());
    if (refusal)
        QVERIFY2(refusal->contains(cause), qPrintable(*refusal));
}

void TestPatchList::caseCollisions_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QString>("collisions");  // "earlier-later" pairs, space separated

    QTest::newRow("different names") << QStringList{"a.dll", "b.dll", "pack/a.dll"} << "";
    QTest::newRow("same name twice") << QStringList{"a.dll", "a.dll"} << "";
    QTest::newRow("two spellings") << QStringList{"A.dll", "x", "a.dll"} << "0-2";
    QTest::newRow("in a folder") << QStringList{"Pack/Root.epk", "pack/root.epk"} << "0-1";
    QTest::newRow("three spellings, each with the first") << QStringList{"a", "A", "b", "a"} << "0-1";
    QTest::newRow("third spelling") << QStringList{"ab", "aB", "Ab"} << "0-1 0-2";
    QTest::newRow("non-ASCII letters") << QStringList{QStringLiteral("Știri.txt"), QStringLiteral("știri.txt")}
                                       << "0-1";
    QTest::newRow("German sharp s folds like ss") << QStringList{QStringLiteral("straße"), "STRASSE"} << "";
    QTest::newRow("same word in two folders") << QStringList{"a/x.txt", "b/X.txt"} << "";
}

void TestPatchList::caseCollisions()
{
    QFETCH(QStringList, names);
    QFETCH(QString, collisions);
    QStringList found;
    for (const NameCollision &collision : ::caseCollisions(names))
        found << QStringLiteral("%1-%2").arg(collision.earlier).arg(collision.later);
    QCOMPARE(found.join(u' '), collisions);
}

void TestPatchList::isArchiveScheme_data()
{
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<bool>("isAllowed");

    QTest::newRow("ftp") << "ftp" << true;
    QTest::newRow("ftps") << "ftps" << true;
    QTest::newRow("http") << "http" << true;
    QTest::newRow("https") << "https" << true;
    QTest::newRow("upper case") << "FTPS" << true;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("file") << "file" << false;
    QTest::newRow("sftp") << "sftp" << false;
    QTest::newRow("longer than an allowed one") << "httpsx" << false;
    QTest::newRow("prefix of an allowed one") << "ft" << false;
}

void TestPatchList::isArchiveScheme()
{
    QFETCH(QString, scheme);
    QFETCH(bool, isAllowed);
    QCOMPARE(::isArchiveScheme(scheme), isAllowed);
}

PATCHER_TEST_MAIN(TestPatchList)
#include "tst_patchlist.moc"
