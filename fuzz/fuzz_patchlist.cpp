// Fuzzes the patch-list reader with arbitrary bytes from the network: reading,
// taking every section, splitting every [Files] value and judging every key
// must either succeed or throw UpdateError; never crash, hang or touch memory
// it does not own. Beyond that, properties the list format promises:
// - the list reads the same with CR LF line ends as with LF alone;
// - a key written again keeps its first position and takes the last value;
// - a value split into its fields keeps the length written before its digest.
#include "errors.h"
#include "listname.h"
#include "patchlist.h"

#include <QHash>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

namespace {

[[noreturn]] void violated(const char *property, const QString &detail)
{
    std::fprintf(stderr, "patch list property broken (%s): %s\n", property, qPrintable(detail));
    __builtin_trap();
}

// Section names worth taking: the three the worker uses, the defaults, and
// every "[name]" header the input itself opens.
QStringList sectionNames(const QByteArray &bytes)
{
    QStringList names{QStringLiteral("Main"), QStringLiteral("Pack"), QStringLiteral("Files"),
                      QStringLiteral("DEFAULT")};
    for (const QByteArray &line : bytes.split('\n')) {
        const qsizetype close = line.indexOf(']');
        if (line.startsWith('[') && close > 1)
            names.append(QString::fromUtf8(line.mid(1, close - 1)));
    }
    names.removeDuplicates();
    return names;
}

std::optional<Section> taken(const PatchList &list, const QString &name)
{
    if (!list.hasSection(name))
        return std::nullopt;
    try {
        return list.section(name);
    } catch (const UpdateError &) {
        return std::nullopt;  // a failed expansion is a documented outcome of one section
    }
}

// What reading bytes gives: nothing for a malformed list, else each named
// section as taken (nothing for a missing one or a failed expansion).
std::optional<std::vector<std::optional<Section>>> reading(const QByteArray &bytes, const QStringList &names)
{
    try {
        const PatchList list = PatchList::read(bytes);
        std::vector<std::optional<Section>> sections;
        for (const QString &name : names)
            sections.push_back(taken(list, name));
        return sections;
    } catch (const UpdateError &) {
        return std::nullopt;  // a malformed list is a documented outcome
    }
}

bool sameEntries(const Section &a, const Section &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].key != b[i].key || a[i].value != b[i].value)
            return false;
    }
    return true;
}

bool sameReading(const std::optional<std::vector<std::optional<Section>>> &a,
                 const std::optional<std::vector<std::optional<Section>>> &b)
{
    if (a.has_value() != b.has_value())
        return false;
    if (!a)
        return true;
    for (size_t i = 0; i < a->size(); ++i) {
        const std::optional<Section> &x = (*a)[i];
        const std::optional<Section> &y = (*b)[i];
        if (x.has_value() != y.has_value() || (x && !sameEntries(*x, *y)))
            return false;
    }
    return true;
}

// The value written as "<length> <value>": the length comes back as written,
// and the digest is the value's first field, in lower case.
void checkSplit(const QString &value)
{
    const qint64 length = qint64(qHash(value));
    const FileValue split = splitEntryValue(QString::number(length) + u' ' + value);
    if (split.length != length)
        violated("split keeps the length", value);
    if (split.digest != value.section(u' ', 0, 0).toLower())
        violated("split takes the first field as the digest", value);
    if (const FileValue own = splitEntryValue(value); own.digest && *own.digest != own.digest->toLower())
        violated("digests are handed on in lower case", value);
}

// The first key of a taken section written again at the end of the list: the
// keys keep their order and that key takes the new value.
void checkRepeatedKey(const QByteArray &bytes, const QString &name, const Section &section)
{
    if (section.empty())
        return;
    const QString &key = section.front().key;
    const QString value = QStringLiteral("written again");
    const QByteArray again = bytes + "\n[" + name.toUtf8() + "]\n" + key.toUtf8() + '=' + value.toUtf8() + '\n';
    std::optional<Section> after;
    try {
        after = taken(PatchList::read(again), name);
    } catch (const UpdateError &) {
        violated("a repeated key still reads", key);
    }
    if (!after)
        return;  // the new value changed what other values expand to
    if (after->size() != section.size())
        violated("a repeated key adds no entry", key);
    for (size_t i = 0; i < section.size(); ++i) {
        if ((*after)[i].key != section[i].key)
            violated("a repeated key keeps the order", key);
    }
    if (after->front().value != value)
        violated("a repeated key takes the last value", key);
}

// Every later spelling of a name is reported once, with the first spelling,
// and nothing else is: checked against all pairs.
void checkCollisions(const QStringList &keys)
{
    if (keys.size() > 300)
        return;  // the pairs would cost more than the input is worth
    std::vector<NameCollision> expected;
    for (qsizetype later = 0; later < keys.size(); ++later) {
        for (qsizetype earlier = 0; earlier < later; ++earlier) {
            if (keys[earlier].toCaseFolded() != keys[later].toCaseFolded())
                continue;
            if (keys[earlier] != keys[later])
                expected.push_back({earlier, later});
            break;  // only the first spelling counts
        }
    }
    const std::vector<NameCollision> found = caseCollisions(keys);
    bool same = found.size() == expected.size();
    for (size_t i = 0; same && i < found.size(); ++i)
        same = found[i].earlier == expected[i].earlier && found[i].later == expected[i].later;
    if (!same)
        violated("case collisions differ from the pairwise count", keys.join(u'|'));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const QStringList names = sectionNames(bytes);
    try {
        const PatchList list = PatchList::read(bytes);
        for (const QString &name : names) {
            const std::optional<Section> section = taken(list, name);
            if (!section)
                continue;
            QStringList keys;
            for (const SectionEntry &entry : *section) {
                checkSplit(entry.value);
                isValidListName(entry.key);
                listedNameRefusal(entry.key, QStringLiteral("patcher.exe"));
                keys.append(entry.key);
            }
            checkCollisions(keys);
            checkRepeatedKey(bytes, name, *section);
        }
    } catch (const UpdateError &) {
        // a malformed list is a documented outcome
    }

    QByteArray lf = bytes;
    lf.replace("\r", "");
    QByteArray crlf = lf;
    crlf.replace("\n", "\r\n");
    const QStringList lfNames = sectionNames(lf);
    if (!sameReading(reading(lf, lfNames), reading(crlf, lfNames)))
        violated("CR LF reads as LF", QString::fromUtf8(lf.left(200)));
    return 0;
}
