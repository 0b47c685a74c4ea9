// The widget of the news tab, chosen at build time (PATCHER_NEWS_VIEW): a
// browser engine view, or a text view for builds that do not ship an engine.
#pragma once

#ifdef PATCHER_NEWS_TEXT

#include "cabundle.h"

#include <QHash>
#include <QImage>
#include <QSet>
#include <QTextBrowser>
#include <QTimer>
#include <QUrl>

// Qt's rich-text view. Of what a page refers to it loads only images (<img>,
// background images) over http and https, through the launcher's transfer
// code off the main thread, within kMaxNewsImageBytes each and kMaxNewsImages
// in all; nothing from local files, and no style sheets or fonts.
class NewsBrowser : public QTextBrowser
{
public:
    explicit NewsBrowser(QWidget *parent = nullptr);

    // Shows html, whose relative references are to page; the images it names
    // are fetched as the view first lays them out. Images still on their way
    // for an earlier page are dropped when they arrive.
    void showPage(const QString &html, const QUrl &page = {});

    // The images the page asked for and that were fetched (or refused), in
    // the order asked; at most kMaxNewsImages.
    const QList<QUrl> &imagesAsked() const { return m_asked; }

    // The authorities the images' transfers trust (TransferOptions::caBundle).
    void setCaBundle(const QByteArray &pem) { m_caBundle = pem; }

protected:
    // An image not (yet) fetched, refused or broken is a transparent pixel
    // stretched to the size the page gives it, never Qt's broken-image icon
    // nor a file read by its name.
    QVariant loadResource(int type, const QUrl &name) override;

private:
    void fetchNext();
    void imageArrived(quint64 page, const QUrl &url, const QImage &image);
    void imagesIn(quint64 page);

    QUrl m_page;
    QByteArray m_caBundle = builtInCaBundle();
    quint64 m_pageNumber = 0;
    QList<QUrl> m_asked;
    QSet<QUrl> m_askedSet;
    QList<QUrl> m_waiting;
    QHash<QUrl, QImage> m_arrived;
    QString m_html;  // the page as shown, read again once for its backgrounds
    bool m_readAgain = false;
    int m_fetching = 0;
    QTimer m_relayout;
};

#else

#include <QWebEngineView>

using NewsBrowser = QWebEngineView;

#endif
