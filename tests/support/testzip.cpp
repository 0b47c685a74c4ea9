#include "testzip.h"

#include "testfiles.h"

#include <QFile>

QString makeZip(const QString &path, const QList<ZipMember> &members)
{
    int code = 0;
    zip_t *archive = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!archive)
        return QStringLiteral("zip_open failed with %1").arg(code);
    const auto failure = [archive] {
        const QString error = QString::fromLocal8Bit(zip_strerror(archive));
        zip_discard(archive);
        return error;
    };
    for (const ZipMember &member : members) {
        if (member.name.endsWith('/')) {
            if (zip_dir_add(archive, member.name.constData(), ZIP_FL_ENC_UTF_8) < 0)
                return failure();
            continue;
        }
        zip_source_t *source = zip_source_buffer(archive, member.data.constData(), zip_uint64_t(member.data.size()), 0);
        const zip_int64_t index = source ? zip_file_add(archive, member.name.constData(), source, ZIP_FL_ENC_UTF_8) : -1;
        if (index < 0)
            zip_source_free(source);
        if (index < 0 || zip_set_file_compression(archive, zip_uint64_t(index), member.method, 0) != 0)
            return failure();
    }
    // The buffers above must live until the archive is written here.
    return zip_close(archive) == 0 ? QString() : failure();
}

QByteArray zipFileBytes(const QString &scratchPath, const QList<ZipMember> &members)
{
    return makeZip(scratchPath, members).isEmpty() ? readFile(scratchPath) : QByteArray();
}

QString makeBaseArchive(const QString &path, const QStringList &markers, const QList<ZipMember> &extra)
{
    QList<ZipMember> members;
    for (const QString &marker : markers)
        members.append({marker.toUtf8(), marker.toUtf8()});
    return makeZip(path, members + extra);
}
