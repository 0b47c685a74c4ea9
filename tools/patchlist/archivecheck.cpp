#include "archivecheck.h"

#include "archivemember.h"
#include "listname.h"
#include "zipsource.h"

#include <QDir>
#include <QFile>
#include <QSet>

#include <zip.h>

#include <memory>

namespace {

struct ZipDiscarder {
    void operator()(zip_t *archive) const { zip_discard(archive); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipDiscarder>;

// The archive, or why libzip cannot open it. ZIP_CHECKCONS also compares the
// local headers with the directory, so a truncated or spliced zip is refused.
ZipArchive openZip(const QString &zipPath, QString &reason)
{
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *source = zipFileSource(zipPath, &error);
    zip_t *archive = source ? zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
    if (source && !archive)
        zip_source_free(source);
    if (!archive)
        reason = QString::fromLocal8Bit(zip_error_strerror(&error));
    zip_error_fini(&error);
    return ZipArchive(archive);
}

// The executable whose skip marker relativePath would be, or empty.
QString skipMarkerOwner(const QString &relativePath, const QSet<QString> &lowerTopLevel)
{
    static const QString suffix = QStringLiteral(".skip");
    if (relativePath.contains(u'/') || !relativePath.endsWith(suffix, Qt::CaseInsensitive))
        return {};
    const QString owner = relativePath.chopped(suffix.size());
    return lowerTopLevel.contains(owner.toLower()) ? owner : QString();
}

} // namespace

QStringList archiveProblems(const QString &zipPath, const QStringList &markers, const QStringList &topLevelNames,
                            const QStringList &launcherNames)
{
    QString reason;
    const ZipArchive archive = openZip(zipPath, reason);
    if (!archive)
        return {QStringLiteral("not a zip archive the launcher can open: %1").arg(reason)};
    QSet<QString> lowerTopLevel;
    for (const QString &name : topLevelNames)
        lowerTopLevel.insert(name.toLower());

    QStringList problems;
    QSet<QString> fileMembers;
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t index = 0; index < count; ++index) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive.get(), zip_uint64_t(index), 0, &stat) != 0) {
            problems.append(QStringLiteral("entry %1 cannot be read: %2")
                                .arg(index).arg(QString::fromLocal8Bit(zip_strerror(archive.get()))));
            continue;
        }
        const QString stored = QString::fromUtf8(stat.name);
        const QString relative = safeMemberPath(stored);
        if (relative.isEmpty())
            continue;  // the launcher writes it nowhere
        const QString printable = printableListName(stored);
        if (std::optional<QString> refusal = memberRefusal(relative, skipMarkerOwner(relative, lowerTopLevel)))
            problems.append(QStringLiteral("member \"%1\": the launcher refuses it: %2").arg(printable, *refusal));
        for (const QString &launcher : launcherNames) {
            if (std::optional<QString> refusal = ownExecutableRefusal(relative, launcher)) {
                problems.append(QStringLiteral("member \"%1\": the launcher refuses it: %2").arg(printable, *refusal));
                break;
            }
        }
        if (stored.endsWith(u'/'))
            continue;
        if (stat.comp_method != ZIP_CM_STORE && stat.comp_method != ZIP_CM_DEFLATE)
            problems.append(QStringLiteral("member \"%1\": compressed by method %2; the launcher unpacks only "
                                           "stored and deflated members").arg(printable).arg(stat.comp_method));
        if (stat.encryption_method != ZIP_EM_NONE)
            problems.append(QStringLiteral("member \"%1\": encrypted; the launcher cannot unpack it").arg(printable));
        fileMembers.insert(relative);
    }
    for (const QString &marker : markers) {
        if (!fileMembers.contains(marker))
            problems.append(QStringLiteral("lacks the marker file \"%1\": installations would download and "
                                           "unpack it at every start").arg(marker));
    }
    return problems;
}
