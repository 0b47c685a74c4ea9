/*
 * Turns the values of [Patches] into offers keyed by client file, and offers back into text lines
 * and file names. patchOffers takes the section from the list and hands each value to
 * parsePatchOffers, which reads it line by line through readOffer. A bad line costs only itself
 * and is counted, while an UpdateError empties the whole result. The functions share no state.
 */
#include "patchsection.h"

#include "errors.h"
#include "listname.h"
#include "patchlist.h"

#include <algorithm>
#include <iostream>
#include <optional>

namespace {

bool isHex(const QString &text, qsizetype digits)
{
    if (text.size() != digits)
        return false;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F')))
            return false;
    }
    return true;
}

std::optional<PatchOffer> readOffer(const QString &line)
{
    // Fields are split at every single space, so two spaces in a row make an empty field, which
    // fails the count or a later check.
    const QStringList fields = line.trimmed().split(u' ');
    if (fields.size() != 3 && fields.size() != 4)
        return std::nullopt;
    PatchOffer offer;
    bool isNumber = false;
    offer.length = fields[0].toLongLong(&isNumber);
    // Only digits: toLongLong would take a sign too.
    if (!isNumber || offer.length <= 0 || fields[0].front() == u'+')
        return std::nullopt;
    offer.md5 = fields[1].toLower();
    offer.sha256 = fields[2].toLower();
    if (fields.size() == 4)
        offer.from = fields[3].toLower();
    if (!isHex(offer.md5, 32) || !isHex(offer.sha256, 64) || (fields.size() == 4 && !isHex(offer.from, 32)))
        return std::nullopt;
    return offer;
}

} // namespace

QList<PatchOffer> parsePatchOffers(const QString &value, int *refused)
{
    QList<PatchOffer> offers;
    int left = 0;
    for (const QString &line : value.split(u'\n', Qt::SkipEmptyParts)) {
        const std::optional<PatchOffer> offer = readOffer(line);
        // FROM is compared after lower-casing, and an empty one counts too: the first line for an
        // old file wins, and a value yields at most one compressed copy.
        const bool repeated = offer && std::any_of(offers.cbegin(), offers.cend(), [&](const PatchOffer &earlier) {
            return earlier.from == offer->from;
        });
        if (!offer || repeated)
            ++left;
        else
            offers.append(*offer);
    }
    if (refused)
        *refused = left;
    return offers;
}

PatchOffers patchOffers(const PatchList &list)
{
    PatchOffers offers;
    if (!list.hasSection(QStringLiteral("Patches")))
        return offers;
    try {
        int refused = 0;
        for (const SectionEntry &entry : list.section(QStringLiteral("Patches"))) {
            int left = 0;
            QList<PatchOffer> these = parsePatchOffers(entry.value, &left);
            refused += left;
            // An entry whose lines were all refused gets no key, so a name found in the result has
            // at least one offer.
            if (isValidListName(entry.key) && !these.isEmpty())
                offers.insert(entry.key, std::move(these));
        }
        if (refused > 0)
            std::cerr << "[Patches]: " << refused << " line(s) not read as patches, left out" << std::endl;
    } catch (const UpdateError &e) {
        std::cerr << "[Patches] ignored: " << e.what() << std::endl;
        offers.clear();
    }
    return offers;
}

QString patchFileName(const QString &newMd5, const QString &from)
{
    return (from.isEmpty() ? newMd5 : newMd5 + u'-' + from) + QStringLiteral(".zst");
}

QString patchOfferLine(const PatchOffer &offer)
{
    // The length fills %1 first; the two digests then fill %2 and %3 in one step.
    QString line = QStringLiteral("%1 %2 %3").arg(offer.length).arg(offer.md5, offer.sha256);
    if (!offer.from.isEmpty())
        line += u' ' + offer.from;
    return line;
}
