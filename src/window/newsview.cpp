#include "newsview.h"

#include <QBuffer>
#include <QDesktopServices>
#include <QImage>
#include <QImageReader>
#include <QUrl>

QString newsPlaceholderHtml()
{
    return QStringLiteral("<h3 style='color: red'>Se incarca stirile...</h3>");
}

bool newsLinkOpensInBrowser(const QUrl &url)
{
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme();
    return scheme.compare(u"http", Qt::CaseInsensitive) == 0 || scheme.compare(u"https", Qt::CaseInsensitive) == 0;
}

void openNewsLink(const QUrl &url)
{
    if (newsLinkOpensInBrowser(url))
        QDesktopServices::openUrl(url);
}

QImage decodeNewsImage(const QByteArray &bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    if (!size.isValid() || size.width() > kMaxNewsImageSide || size.height() > kMaxNewsImageSide)
        return {};
    return reader.read();
}
