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

QUrl newsEngineUrl(const QUrl &web)
{
    if (!newsLinkOpensInBrowser(web))
        return {};
    QUrl engine = web;
    engine.setScheme(QStringLiteral("news-") + web.scheme().toLower());
    return engine;
}

QUrl newsWebUrl(const QUrl &engine)
{
    const QString scheme = engine.scheme().toLower();
    if (scheme != u"news-http" && scheme != u"news-https")
        return newsLinkOpensInBrowser(engine) ? engine : QUrl();
    QUrl web = engine;
    web.setScheme(scheme.mid(5));
    return newsLinkOpensInBrowser(web) ? web : QUrl();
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
