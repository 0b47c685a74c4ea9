/*
 * Formats counts and byte sizes as text: sizes under 1000 either way go through countText as exact
 * bytes, larger ones are divided by 1000 until they fit a unit.
 */
#include "operatortext.h"

#include <array>

QString countText(qint64 n, const char *singular, const char *plural)
{
    return QStringLiteral("%1 %2").arg(n).arg(QLatin1String(n == 1 ? singular : plural));
}

QString sizeText(qint64 bytes)
{
    if (bytes < 1000 && bytes > -1000)
        return countText(bytes, "byte", "bytes");
    static constexpr std::array<const char *, 5> kUnits{"kB", "MB", "GB", "TB", "PB"};
    double value = double(bytes) / 1000;
    size_t unit = 0;
    // 999,999 bytes read as "1000 kB" at three digits: the next unit from 999.5 on.
    while (unit + 1 < kUnits.size() && (value >= 999.5 || value <= -999.5)) {
        value /= 1000;
        ++unit;
    }
    const double magnitude = value < 0 ? -value : value;
    // The limits sit where rounding adds a digit: 9.996 reads "10.0", not "10.00", and 99.96 reads
    // "100".
    const int decimals = magnitude < 9.995 ? 2 : magnitude < 99.95 ? 1 : 0;
    return QStringLiteral("%1 %2").arg(value, 0, 'f', decimals).arg(QLatin1String(kUnits[unit]));
}
