#include "newsmarkup.h"

#include <QList>
#include <QStringView>

#include <algorithm>
#include <initializer_list>
#include <utility>

namespace {

bool isOneOf(QStringView name, std::initializer_list<const char16_t *> names)
{
    return std::any_of(names.begin(), names.end(), [name](const char16_t *n) { return name == QStringView(n); });
}

bool isVoid(QStringView name)
{
    return isOneOf(name, {u"area", u"base", u"br", u"col", u"embed", u"hr", u"img", u"input", u"link", u"meta",
                          u"param", u"source", u"track", u"wbr"});
}

// Elements whose content is text up to their end tag, not markup.
bool isRawText(QStringView name)
{
    return isOneOf(name, {u"script", u"style", u"title", u"textarea", u"xmp"});
}

bool isTablePart(QStringView name)
{
    return isOneOf(name, {u"table", u"caption", u"colgroup", u"col", u"thead", u"tbody", u"tfoot", u"tr", u"td",
                          u"th"});
}

// Block starts that end an open paragraph.
bool closesParagraph(QStringView name)
{
    return isOneOf(name, {u"address", u"article", u"aside", u"blockquote", u"center", u"details", u"dialog", u"dir",
                          u"div", u"dl", u"dd", u"dt", u"fieldset", u"figcaption", u"figure", u"footer", u"form",
                          u"h1", u"h2", u"h3", u"h4", u"h5", u"h6", u"header", u"hr", u"li", u"main", u"menu",
                          u"nav", u"ol", u"p", u"pre", u"section", u"table", u"ul"});
}

bool isNameChar(QChar c)
{
    return c.isLetterOrNumber() || c == u'-' || c == u':' || c == u'_';
}

class Flattener
{
public:
    explicit Flattener(const QString &html) : m_html(html) { m_out.reserve(html.size() + html.size() / 8); }

    QString run()
    {
        const qsizetype n = m_html.size();
        qsizetype i = 0;
        while (i < n) {
            const qsizetype lt = m_html.indexOf(u'<', i);
            if (lt < 0) {
                m_out += QStringView(m_html).mid(i);
                break;
            }
            m_out += QStringView(m_html).mid(i, lt - i);
            i = markup(lt);
        }
        while (!m_open.isEmpty())
            closeTop();
        return std::move(m_out);
    }

private:
    struct Open {
        QString name;
    };

    // Handles the markup at lt (a '<'); returns where the text continues.
    qsizetype markup(qsizetype lt)
    {
        const QStringView rest = QStringView(m_html).mid(lt);
        if (rest.startsWith(u"<!--")) {
            const qsizetype end = m_html.indexOf(u"-->", lt + 4);
            return passThrough(lt, end < 0 ? m_html.size() : end + 3);
        }
        if (rest.startsWith(u"<!") || rest.startsWith(u"<?")) {
            const qsizetype end = m_html.indexOf(u'>', lt);
            return passThrough(lt, end < 0 ? m_html.size() : end + 1);
        }
        const bool endTag = rest.startsWith(u"</");
        const qsizetype nameStart = lt + (endTag ? 2 : 1);
        if (nameStart >= m_html.size() || !m_html.at(nameStart).isLetter()) {
            m_out += u'<';  // a lone '<' is text
            return lt + 1;
        }
        qsizetype nameEnd = nameStart;
        while (nameEnd < m_html.size() && isNameChar(m_html.at(nameEnd)))
            ++nameEnd;
        const QString name = m_html.sliced(nameStart, nameEnd - nameStart).toLower();
        const qsizetype tagEnd = endOfTag(nameEnd);
        if (tagEnd < 0)
            return m_html.size();  // a tag cut off at the end: nothing to show
        const QStringView tag = QStringView(m_html).mid(lt, tagEnd - lt);
        if (endTag)
            endElement(name, tag);
        else
            startElement(name, tag, tagEnd);
        return m_rawEnd >= 0 ? std::exchange(m_rawEnd, -1) : tagEnd;
    }

    qsizetype passThrough(qsizetype from, qsizetype to)
    {
        m_out += QStringView(m_html).mid(from, to - from);
        return to;
    }

    // The index after the '>' that ends the tag whose attributes start at from
    // (quoted values may hold '>'); -1 when the text ends first.
    qsizetype endOfTag(qsizetype from) const
    {
        QChar quote;
        for (qsizetype i = from; i < m_html.size(); ++i) {
            const QChar c = m_html.at(i);
            if (!quote.isNull()) {
                if (c == quote)
                    quote = QChar();
            } else if (c == u'"' || c == u'\'') {
                quote = c;
            } else if (c == u'>') {
                return i + 1;
            }
        }
        return -1;
    }

    void startElement(const QString &name, QStringView tag, qsizetype tagEnd)
    {
        // The rows and cells of a dropped table end nothing outside it.
        if (!(isTablePart(name) && m_droppedTables > 0))
            impliedEnds(name);
        const bool full = !isVoid(name) && m_open.size() >= kMaxNewsNesting;
        bool keep = true;
        if (name == u"table") {
            keep = m_droppedTables == 0 && m_tables < kMaxNewsTableNesting && !full;
            if (!keep)
                ++m_droppedTables;  // its rows and cells go, and its end tag closes nothing else
        } else {
            keep = !full && !(isTablePart(name) && m_droppedTables > 0);
        }
        if (!keep && (name == u"td" || name == u"th" || name == u"tr"))
            m_out += u' ';  // the flattened cells' words stay apart
        if (keep) {
            m_out += tag;
            if (!isVoid(name)) {
                m_open.append({name});
                if (name == u"table")
                    ++m_tables;
            }
        }
        if (isRawText(name)) {
            // Up to the end tag, which is then read as markup again.
            qsizetype end = tagEnd;
            while ((end = m_html.indexOf(u"</", end)) >= 0
                   && !QStringView(m_html).mid(end + 2, name.size()).startsWith(name, Qt::CaseInsensitive))
                end += 2;
            if (end < 0)
                end = m_html.size();
            if (keep)
                m_out += QStringView(m_html).mid(tagEnd, end - tagEnd);
            m_rawEnd = end;
        }
    }

    void endElement(const QString &name, QStringView tag)
    {
        if (isTablePart(name) && m_droppedTables > 0) {
            if (name == u"table")
                --m_droppedTables;
            return;
        }
        const qsizetype at = findOpen(name);
        if (at < 0)
            return;  // nothing of that name is open here (or it was dropped)
        while (m_open.size() > at + 1)
            closeTop();
        if (m_open.takeLast().name == u"table")
            --m_tables;
        m_out += tag;
    }

    // Where HTML ends open elements before the start tag name.
    void impliedEnds(const QString &name)
    {
        if (closesParagraph(name))
            closeOpen({u"p"}, {u"td", u"th", u"table", u"caption", u"button", u"html"});
        if (name == u"li")
            closeOpen({u"li"}, {u"ul", u"ol", u"td", u"th", u"table"});
        else if (name == u"dt" || name == u"dd")
            closeOpen({u"dt", u"dd"}, {u"dl", u"td", u"th", u"table"});
        else if (name == u"option")
            closeOpen({u"option"}, {u"select", u"td", u"th", u"table"});
        else if (name == u"tr")
            closeOpen({u"tr"}, {u"table"});
        else if (name == u"td" || name == u"th")
            closeOpen({u"td", u"th"}, {u"tr", u"table"});
        else if (name == u"thead" || name == u"tbody" || name == u"tfoot")
            closeOpen({u"thead", u"tbody", u"tfoot"}, {u"table"});
        else if (name == u"body")
            closeOpen({u"head"}, {u"html"});
    }

    // Closes the innermost open element named in targets, and everything
    // inside it, unless an element named in boundaries is open inside it.
    void closeOpen(std::initializer_list<const char16_t *> targets, std::initializer_list<const char16_t *> boundaries)
    {
        for (qsizetype i = m_open.size() - 1; i >= 0; --i) {
            const QString &open = m_open.at(i).name;
            if (isOneOf(open, targets)) {
                while (m_open.size() > i)
                    closeTop();
                return;
            }
            if (isOneOf(open, boundaries))
                return;
        }
    }

    qsizetype findOpen(const QString &name) const
    {
        for (qsizetype i = m_open.size() - 1; i >= 0; --i) {
            if (m_open.at(i).name == name)
                return i;
        }
        return -1;
    }

    void closeTop()
    {
        const Open top = m_open.takeLast();
        if (top.name == u"table")
            --m_tables;
        m_out += QStringLiteral("</") + top.name + QLatin1Char('>');
    }

    const QString &m_html;
    QString m_out;
    QList<Open> m_open;       // the kept elements open now, outermost first
    int m_tables = 0;         // kept tables among them
    int m_droppedTables = 0;  // dropped tables open now
    qsizetype m_rawEnd = -1;  // where the markup continues after a raw text element's content
};

} // namespace

QString flattenNewsMarkup(const QString &html)
{
    return Flattener(html).run();
}
