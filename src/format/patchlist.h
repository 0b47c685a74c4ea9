// The patch list: the update server's description of a current installation,
// an INI-style 8-bit text (decoded as UTF-8) with the sections [Main], [Pack]
// and [Files]. Pure functions over bytes and text, called by the update worker;
// safe on any thread. Failures are thrown as UpdateError (see each function).
#pragma once

#include "listname.h"
#include "sum.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <optional>
#include <vector>

struct SectionEntry {
    QString key;
    QString value;
};
// A taken section: defaults first, then the section's own entries in order of
// first appearance, values expanded.
using Section = std::vector<SectionEntry>;

class PatchList
{
public:
    // Reads the fetched bytes; throws UpdateError when the list is malformed:
    // at once for a line before the first section header, after the whole
    // list for error lines (the message gives their line numbers).
    static PatchList read(const QByteArray &bytes);

    // True for a section opened by a header; "DEFAULT" holds the defaults and
    // is not a section of its own.
    bool hasSection(const QString &name) const;
    // Throws UpdateError when the section does not exist or its expansion fails
    // (a missing key, "%(" left after 10 rounds, a lone "%" in a value that
    // is expanded, or an expansion writing more than 4 Mi characters in all).
    Section section(const QString &name) const;

private:
    struct Reader;  // the line rules, in patchlist.cpp
    // Open addressing over small (hash, position) slots: a probe reads one
    // slot and compares a key only when the hashes match, so lists with
    // 100,000 entries stay fast.
    struct IndexSlot {
        quint32 hash = 0;
        quint32 positionPlusOne = 0;  // 0: empty slot
    };
    struct RawSection {
        std::vector<SectionEntry> entries;
        std::vector<IndexSlot> index;  // key -> position in entries
    };
    RawSection m_defaults;
    QHash<QString, RawSection> m_sections;
};

// The value of key in a taken section; throws UpdateError when it is missing.
// A linear scan: meant for the few keys of [Main] and [Pack].
QString sectionValue(const Section &section, const QString &key);
// The same, absent when the key is missing (the keys a newer list adds).
std::optional<QString> sectionValueIf(const Section &section, const QString &key);

// The text of a SHA-256 a list gives, lower case; absent unless text is
// exactly 64 hexadecimal digits.
std::optional<QString> listedSha256(QStringView text);

// A [Files] value split at single spaces into its length and digests:
// "LENGTH MD5 SHA256". Readers that know only the first two fields ignore the
// third, so lists that carry it stay readable by every launcher.
struct FileValue {
    qint64 length = 0;   // 0 when the first field is not a number
    Digest digest;       // MD5, lower case; absent when the value has no second field
    // Lower case; absent when the third field is missing or not a SHA-256
    // (older lists put free text there).
    std::optional<QString> sha256;
};
FileValue splitEntryValue(const QString &value);
