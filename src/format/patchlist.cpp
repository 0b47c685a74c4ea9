#include "patchlist.h"

#include "errors.h"

#include <QByteArrayView>
#include <QStringList>
#include <QStringView>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

namespace {

bool isAsciiHexDigit(char16_t c)
{
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// The list is 8-bit text from a server: whitespace means the ASCII kinds only,
// so a non-breaking space in a file name stays part of it. Lines are taken
// apart as bytes (every character the rules look at is ASCII, and no UTF-8
// sequence contains an ASCII byte); only keys, values and section names are
// decoded, which spares one large copy of the whole list.
bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

QByteArrayView trimmedRight(QByteArrayView text)
{
    qsizetype end = text.size();
    while (end > 0 && isBlank(text[end - 1]))
        --end;
    return text.first(end);
}

QByteArrayView trimmed(QByteArrayView text)
{
    text = trimmedRight(text);
    qsizetype begin = 0;
    while (begin < text.size() && isBlank(text[begin]))
        ++begin;
    return text.sliced(begin);
}

qsizetype indexOf(QByteArrayView text, char c, qsizetype from = 0)
{
    if (from >= text.size())
        return -1;
    const void *hit = std::memchr(text.data() + from, c, size_t(text.size() - from));
    return hit ? static_cast<const char *>(hit) - text.data() : -1;
}

// "rem", in any case, as the first word of a line starting with "r" or "R".
bool isRemComment(QByteArrayView line)
{
    if (line.size() < 3 || (line[0] != 'r' && line[0] != 'R'))
        return false;
    if (line.size() > 3 && !isBlank(line[3]))
        return false;
    return qstrnicmp(line.data(), "rem", 3) == 0;
}

// "[name]..." with at least one character before the first "]"; the rest of
// the line is ignored.
std::optional<QByteArrayView> sectionHeaderName(QByteArrayView line)
{
    if (line.isEmpty() || line[0] != '[')
        return std::nullopt;
    const qsizetype close = indexOf(line, ']', 1);
    if (close <= 1)
        return std::nullopt;
    return line.sliced(1, close - 1);
}

// The text after an entry's separator: a ";" right after whitespace starts a
// comment (only the first ";" is looked at, so "a;b ;c" stays whole), then
// whitespace is trimmed and "" stands for empty text.
QString entryValue(QByteArrayView rest)
{
    const qsizetype semicolon = indexOf(rest, ';');
    if (semicolon > 0 && isBlank(rest[semicolon - 1]))
        rest = rest.first(semicolon);
    rest = trimmed(rest);
    if (rest == "\"\"")
        return QString();
    return QString::fromUtf8(rest);
}

qsizetype separatorPosition(QByteArrayView line)
{
    for (qsizetype i = 0; i < line.size(); ++i) {
        if (line[i] == '=' || line[i] == ':')
            return i;
    }
    return -1;
}

// What expanding one section may write in all, over all its values and
// rounds. No sane list comes near it; one whose references multiply with every
// round (a key naming itself many times) would otherwise grow values to
// gigabytes within the ten rounds.
constexpr qsizetype expansionBudget = qsizetype(1) << 22;

[[noreturn]] void overBudget(const QString &where)
{
    throw UpdateError(QStringLiteral("%1: expanding the section writes more than %2 characters")
                          .arg(where, QString::number(expansionBudget)));
}

// One expansion round: every "%(name)s" becomes the raw value of name, "%%"
// becomes "%". Any other "%" fails, as a missing key does: a value that asks
// for expansion must be unambiguous.
template <typename Lookup>
QString expandOnce(const QString &value, const Lookup &lookup, const QString &where, qsizetype &budget)
{
    QString out;
    out.reserve(value.size());
    const qsizetype n = value.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = value[i];
        if (c != u'%') {
            out.append(c);
            continue;
        }
        if (i + 1 < n && value[i + 1] == u'%') {
            out.append(u'%');
            ++i;
            continue;
        }
        if (i + 1 < n && value[i + 1] == u'(') {
            const qsizetype close = value.indexOf(u')', i + 2);
            if (close > 0 && close + 1 < n && value[close + 1] == u's') {
                const QString name = value.sliced(i + 2, close - i - 2);
                const QString *replacement = lookup(name);
                if (!replacement)
                    throw UpdateError(QStringLiteral("%1: no key \"%2\" to expand").arg(where, name));
                if (out.size() + replacement->size() > budget)
                    overBudget(where);
                out.append(*replacement);
                i = close + 1;
                continue;
            }
        }
        throw UpdateError(QStringLiteral("%1: stray \"%\" in \"%2\"").arg(where, value));
    }
    if (out.size() > budget)
        overBudget(where);
    budget -= out.size();
    return out;
}

constexpr int maxExpansionRounds = 10;

template <typename Lookup>
QString expandValue(QString value, const Lookup &lookup, const QString &where, qsizetype &budget)
{
    for (int round = 0; round < maxExpansionRounds && value.contains(QLatin1String("%(")); ++round)
        value = expandOnce(value, lookup, where, budget);
    if (value.contains(QLatin1String("%(")))
        throw UpdateError(QStringLiteral("%1: still \"%(\" after %2 expansions")
                              .arg(where, QString::number(maxExpansionRounds)));
    return value;
}

// Decimal, surrounding whitespace and one leading sign allowed; anything else,
// including a number beyond 64 bits, is no length at all.
qint64 parseLength(QStringView field)
{
    while (!field.isEmpty() && field.front().unicode() < 128 && isBlank(char(field.front().unicode())))
        field = field.sliced(1);
    while (!field.isEmpty() && field.back().unicode() < 128 && isBlank(char(field.back().unicode())))
        field.chop(1);
    const bool negative = !field.isEmpty() && field[0] == u'-';
    if (!field.isEmpty() && (field[0] == u'-' || field[0] == u'+'))
        field = field.sliced(1);
    if (field.isEmpty())
        return 0;
    quint64 magnitude = 0;
    const quint64 limit = negative ? quint64(std::numeric_limits<qint64>::max()) + 1
                                   : quint64(std::numeric_limits<qint64>::max());
    for (const QChar c : field) {
        if (c < u'0' || c > u'9')
            return 0;
        const quint64 digit = c.unicode() - u'0';
        if (magnitude > (limit - digit) / 10)
            return 0;
        magnitude = magnitude * 10 + digit;
    }
    return negative ? qint64(0 - magnitude) : qint64(magnitude);
}

} // namespace

struct PatchList::Reader {
    PatchList list;
    RawSection *current = nullptr;     // null before the first header
    qsizetype lastEntry = -1;          // entry read since the latest header, for continuations
    QList<qsizetype> errorLines;

    void readLine(QByteArrayView line, qsizetype lineNumber)
    {
        // A carriage return before the line feed goes with the trailing
        // whitespace, so CRLF lists read like LF ones.
        line = trimmedRight(line);
        if (line.isEmpty())
            return;
        if (line[0] == '#' || line[0] == ';' || isRemComment(line))
            return;
        if (isBlank(line[0]) && current && lastEntry >= 0) {
            QString &value = current->entries[lastEntry].value;
            value.append(u'\n');
            value.append(QString::fromUtf8(trimmed(line)));
            return;
        }
        if (const auto name = sectionHeaderName(line)) {
            openSection(*name);
            return;
        }
        if (!current)
            throw UpdateError(QStringLiteral("patch list line %1: no section header before it").arg(lineNumber));
        const qsizetype separator = isBlank(line[0]) ? -1 : separatorPosition(line);
        if (separator <= 0) {
            errorLines.append(lineNumber);
            return;
        }
        putEntry(QString::fromUtf8(trimmedRight(line.first(separator))), entryValue(line.sliced(separator + 1)));
    }

    void openSection(QByteArrayView name)
    {
        // Sections are only ever added here, so the pointer stays valid until
        // the next header.
        current = name == "DEFAULT" ? &list.m_defaults : &list.m_sections[QString::fromUtf8(name)];
        lastEntry = -1;
    }

    // A repeated key keeps its first place and takes the new value.
    void putEntry(QString key, QString value)
    {
        const quint32 hash = keyHash(key);
        const qsizetype found = findKey(*current, key, hash);
        if (found >= 0) {
            lastEntry = found;
            current->entries[found].value = std::move(value);
            return;
        }
        lastEntry = qsizetype(current->entries.size());
        current->entries.push_back({std::move(key), std::move(value)});
        addToIndex(*current, hash, lastEntry);
    }

    void failOnErrorLines() const
    {
        if (errorLines.isEmpty())
            return;
        // Name a few: a list of garbage should not make a megabyte message.
        constexpr qsizetype shown = 10;
        QStringList numbers;
        for (qsizetype i = 0; i < qMin(shown, errorLines.size()); ++i)
            numbers.append(QString::number(errorLines[i]));
        QString message = QStringLiteral("patch list: unreadable line(s) %1").arg(numbers.join(u", "));
        if (errorLines.size() > shown)
            message += QStringLiteral(" and %1 more").arg(errorLines.size() - shown);
        throw UpdateError(message);
    }

    static quint32 keyHash(const QString &key)
    {
        const quint64 full = qHash(key, QHashSeed::globalSeed());
        return quint32(full ^ (full >> 32));
    }

    // Position of key in the section's entries, or -1.
    static qsizetype findKey(const RawSection &section, const QString &key, quint32 hash)
    {
        if (section.index.empty())
            return -1;
        const size_t mask = section.index.size() - 1;
        for (size_t i = hash & mask;; i = (i + 1) & mask) {
            const IndexSlot slot = section.index[i];
            if (slot.positionPlusOne == 0)
                return -1;
            if (slot.hash == hash && section.entries[slot.positionPlusOne - 1].key == key)
                return qsizetype(slot.positionPlusOne - 1);
        }
    }

    // Linear probing in a power-of-two table kept at most half full.
    static void addToIndex(RawSection &section, quint32 hash, qsizetype position)
    {
        if (section.entries.size() * 2 > section.index.size()) {
            std::vector<IndexSlot> old = std::exchange(section.index, std::vector<IndexSlot>(
                std::max<size_t>(16, section.index.size() * 2)));
            for (const IndexSlot &slot : old) {
                if (slot.positionPlusOne != 0)
                    placeSlot(section.index, slot);
            }
        }
        placeSlot(section.index, IndexSlot{hash, quint32(position + 1)});
    }

    static void placeSlot(std::vector<IndexSlot> &index, IndexSlot slot)
    {
        const size_t mask = index.size() - 1;
        size_t i = slot.hash & mask;
        while (index[i].positionPlusOne != 0)
            i = (i + 1) & mask;
        index[i] = slot;
    }
};

PatchList PatchList::read(const QByteArray &bytes)
{
    const QByteArrayView all(bytes);
    Reader reader;
    qsizetype lineNumber = 0;
    for (qsizetype start = 0; start <= all.size();) {
        qsizetype end = indexOf(all, '\n', start);
        if (end < 0)
            end = all.size();
        reader.readLine(all.sliced(start, end - start), ++lineNumber);
        start = end + 1;
    }
    reader.failOnErrorLines();
    return std::move(reader.list);
}

bool PatchList::hasSection(const QString &name) const
{
    return m_sections.contains(name);
}

Section PatchList::section(const QString &name) const
{
    const auto found = m_sections.constFind(name);
    if (found == m_sections.cend())
        throw UpdateError(QStringLiteral("patch list: no section [%1]").arg(name));
    const RawSection &own = *found;

    // Defaults first; their positions in the result equal those in m_defaults,
    // so an own key that is also a default lands on the default's place.
    Section out;
    out.reserve(m_defaults.entries.size() + own.entries.size());
    out.insert(out.end(), m_defaults.entries.begin(), m_defaults.entries.end());
    for (const SectionEntry &entry : own.entries) {
        const qsizetype asDefault = Reader::findKey(m_defaults, entry.key, Reader::keyHash(entry.key));
        if (asDefault >= 0)
            out[asDefault].value = entry.value;
        else
            out.push_back(entry);
    }

    // References resolve to raw values; later rounds expand what they bring in.
    const auto lookup = [&](const QString &key) -> const QString * {
        const quint32 hash = Reader::keyHash(key);
        if (const qsizetype position = Reader::findKey(own, key, hash); position >= 0)
            return &own.entries[position].value;
        if (const qsizetype position = Reader::findKey(m_defaults, key, hash); position >= 0)
            return &m_defaults.entries[position].value;
        return nullptr;
    };
    qsizetype budget = expansionBudget;
    for (SectionEntry &entry : out) {
        if (entry.value.contains(u'%') && entry.value.contains(QLatin1String("%(")))
            entry.value = expandValue(entry.value, lookup, QStringLiteral("[%1] %2").arg(name, entry.key), budget);
    }
    return out;
}

std::optional<QString> sectionValueIf(const Section &section, const QString &key)
{
    for (const SectionEntry &entry : section) {
        if (entry.key == key)
            return entry.value;
    }
    return std::nullopt;
}

QString sectionValue(const Section &section, const QString &key)
{
    if (std::optional<QString> value = sectionValueIf(section, key))
        return *std::move(value);
    throw UpdateError(QStringLiteral("patch list: no key \"%1\"").arg(key));
}

std::optional<QString> listedSha256(QStringView text)
{
    constexpr qsizetype kSha256Digits = 64;
    if (text.size() != kSha256Digits)
        return std::nullopt;
    for (const QChar c : text) {
        if (!isAsciiHexDigit(c.unicode()))
            return std::nullopt;
    }
    return text.toString().toLower();
}

FileValue splitEntryValue(const QString &value)
{
    // Single spaces only: two in a row give an empty field, i.e. an empty
    // digest that no file matches, which differs from no digest at all.
    const QStringView all(value);
    const qsizetype firstSpace = all.indexOf(u' ');
    FileValue result;
    result.length = parseLength(firstSpace < 0 ? all : all.first(firstSpace));
    if (firstSpace >= 0) {
        const qsizetype secondSpace = all.indexOf(u' ', firstSpace + 1);
        const qsizetype digestEnd = secondSpace < 0 ? all.size() : secondSpace;
        result.digest = all.sliced(firstSpace + 1, digestEnd - firstSpace - 1).toString().toLower();
        if (secondSpace >= 0) {
            const qsizetype thirdSpace = all.indexOf(u' ', secondSpace + 1);
            const qsizetype sha256End = thirdSpace < 0 ? all.size() : thirdSpace;
            result.sha256 = listedSha256(all.sliced(secondSpace + 1, sha256End - secondSpace - 1));
        }
    }
    return result;
}
