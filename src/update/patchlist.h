// The patch list: the update server's description of a current installation,
// an INI-style 8-bit text (decoded as UTF-8) with the sections [Main], [Pack]
// and [Files]. Pure functions over bytes and text; safe on any thread.
#pragma once

#include "state.h"

#include <QByteArray>
#include <QHash>
#include <QString>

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
    // Reads the fetched bytes; throws UpdateError when the list is malformed.
    static PatchList read(const QByteArray &bytes);

    bool hasSection(const QString &name) const;
    // Throws UpdateError when the section does not exist or its expansion fails.
    Section section(const QString &name) const;

private:
    struct RawSection {
        std::vector<SectionEntry> entries;
        QHash<QString, qsizetype> index;  // key -> position in entries
    };
    RawSection m_defaults;
    QHash<QString, RawSection> m_sections;
};

// The value of key in a taken section; throws UpdateError when it is missing.
QString sectionValue(const Section &section, const QString &key);

// A [Files] value split into its length and digest.
struct FileValue {
    qint64 length = 0;   // 0 when the first field is not a number
    Digest digest;       // lower case; absent when the value has no second field
};
FileValue splitEntryValue(const QString &value);

// True when name is a relative path that stays inside the game folder: no
// leading "/" or "\", no drive prefix, no ".." component.
bool isValidListName(const QString &name);
