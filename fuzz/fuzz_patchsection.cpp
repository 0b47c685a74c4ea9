// Fuzzes the [Patches] section with arbitrary list bytes from the network:
// reading never crashes and never throws (a list whose section cannot be
// taken offers no patches). Beyond that, properties the patch fetch relies on:
// - every offer has a positive length, lower-case hex digests of their sizes
//   and a "from" that is empty or 32 lower-case hex digits, so a patch file
//   name is hex digits alone and cannot leave the server's patches folder;
// - no two offers of one file share a "from";
// - every entry's name is a valid list name;
// - an offer written as a line reads back as the same offer.
#include "listname.h"
#include "patchlist.h"
#include "patchsection.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace {

[[noreturn]] void violated(const char *property, const QString &detail)
{
    std::fprintf(stderr, "[Patches] property broken (%s): %s\n", property, qPrintable(detail.left(200)));
    __builtin_trap();
}

bool isLowerHex(const QString &text, qsizetype digits)
{
    if (text.size() != digits)
        return false;
    for (const QChar c : text) {
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    }
    return true;
}

void checkOffers(const QString &name, const QList<PatchOffer> &offers)
{
    for (qsizetype i = 0; i < offers.size(); ++i) {
        const PatchOffer &offer = offers[i];
        if (offer.length <= 0 || !isLowerHex(offer.md5, 32) || !isLowerHex(offer.sha256, 64)
            || !(offer.from.isEmpty() || isLowerHex(offer.from, 32)))
            violated("fields", name + u' ' + patchOfferLine(offer));
        const QString file = patchFileName(offer.md5, offer.from);
        if (file.contains(u'/') || file.contains(u'\\') || file.contains(QStringLiteral("..")))
            violated("file name", file);
        for (qsizetype j = 0; j < i; ++j) {
            if (offers[j].from == offer.from)
                violated("one offer per from", name);
        }
        int refused = 0;
        const QList<PatchOffer> again = parsePatchOffers(patchOfferLine(offer), &refused);
        if (refused != 0 || again.size() != 1 || !(again.first() == offer))
            violated("round trip", patchOfferLine(offer));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    // The value alone, as one entry's continuation lines would give it.
    checkOffers(QStringLiteral("(value)"), parsePatchOffers(QString::fromUtf8(bytes)));
    PatchList list;
    try {
        list = PatchList::read(bytes);
    } catch (...) {
        return 0;  // a malformed list is refused before any section is taken
    }
    const PatchOffers offers = patchOffers(list);
    for (auto it = offers.cbegin(); it != offers.cend(); ++it) {
        if (!isValidListName(it.key()))
            violated("list name", it.key());
        checkOffers(it.key(), it.value());
    }
    return 0;
}
