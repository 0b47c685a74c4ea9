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

// A [Files] value split at single spaces into its length and digest.
struct FileValue {
    qint64 length = 0;   // 0 when the first field is not a number
    Digest digest;       // lower case; absent when the value has no second field
};
FileValue splitEntryValue(const QString &value);
