#include "runlog.h"

#include <QFileInfo>
#include <QStringDecoder>
#include <QtGlobal>

#include <atomic>
#include <iostream>

namespace {

std::atomic<LogFile *> g_runLog{nullptr};
QtMessageHandler g_previousHandler = nullptr;

void logQtMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (g_previousHandler)
        g_previousHandler(type, context, message);
    if (keepsQtMessage(type, context.category, message))
        writeRunLog(qFormatLogMessage(type, context, message));
}

// The browser engine's start-up warnings that come without a category of
// their own: no OpenGL context to share (a virtual screen, a remote desktop)
// and no GPU backend for its compositor. The news page works without either.
const QLatin1String kBrowserStartWarnings[] = {
    QLatin1String("WebEngineContext used before QtWebEngineCore::initialize()"),
    QLatin1String("No suitable graphics backend found"),
};

// Writers of std::cerr use UTF-8 (toStdString) and the local code page
// (qPrintable); they differ only on Windows, where a line that is not UTF-8 is
// the code page's.
QString streamText(const std::string &line)
{
    QStringDecoder utf8(QStringDecoder::Utf8);
    QString text = utf8(QByteArrayView(line.data(), qsizetype(line.size())));
    if (utf8.hasError())
        return QString::fromLocal8Bit(line.data(), qsizetype(line.size()));
    return text;
}

} // namespace

bool keepsQtMessage(QtMsgType type, const char *category, const QString &message)
{
    if (type == QtDebugMsg || type == QtInfoMsg)
        return false;
    const QLatin1String name(category ? category : "default");
    if (name == QLatin1String("js") || name.startsWith(QLatin1String("qt.webengine")))
        return false;
    for (const QLatin1String &warning : kBrowserStartWarnings) {
        if (message.startsWith(warning))
            return false;
    }
    return true;
}

QString logFileName(const QString &ownName)
{
    QString stem = ownName;
    if (stem.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive))
        stem.chop(4);
    return stem + QStringLiteral(".log");
}

QString stampedLine(const QDateTime &when, const QString &text)
{
    return when.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz ")) + text;
}

bool LogFile::open(const QString &path, QString *error, qint64 capBytes, Clock clock)
{
    const std::lock_guard lock(m_mutex);
    m_cap = capBytes;
    m_clock = std::move(clock);
    m_written = 0;
    m_capped = false;
    if (QFileInfo::exists(path)) {
        const QString previous = path + QStringLiteral(".1");
        QFile::remove(previous);
        QFile::rename(path, previous);  // failing that, the old log is overwritten below
    }
    m_file.setFileName(path);
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        if (error)
            *error = m_file.errorString();
        return false;
    }
    return true;
}

bool LogFile::isOpen() const
{
    const std::lock_guard lock(m_mutex);
    return m_file.isOpen();
}

void LogFile::write(const QString &text)
{
    const std::lock_guard lock(m_mutex);
    if (!m_file.isOpen() || m_capped)
        return;
    const QDateTime now = m_clock();
    const QByteArray closing = stampedLine(now, QStringLiteral("log file reached its limit of %1 bytes; "
                                                               "the rest of this run is not written")
                                                    .arg(m_cap))
                                   .toUtf8()
        + '\n';
    for (const QString &line : text.split(u'\n')) {
        if (m_capped)
            break;
        QString oneLine = line;
        if (oneLine.endsWith(u'\r'))
            oneLine.chop(1);
        const QByteArray bytes = stampedLine(now, oneLine).toUtf8() + '\n';
        if (m_written + bytes.size() + closing.size() > m_cap) {
            if (m_written + closing.size() <= m_cap)
                writeBytes(closing);
            m_capped = true;
            break;
        }
        writeBytes(bytes);
    }
    m_file.flush();  // what a crash leaves behind is worth the most
}

void LogFile::writeBytes(const QByteArray &bytes)
{
    if (m_file.write(bytes) == bytes.size())
        m_written += bytes.size();
    else
        m_capped = true;  // a full disk: the log stops, the run goes on
}

LineTee::LineTee(std::ostream &stream, Sink sink)
    : m_stream(stream), m_original(stream.rdbuf()), m_sink(std::move(sink))
{
    m_stream.rdbuf(this);
}

LineTee::~LineTee()
{
    m_stream.rdbuf(m_original);
    for (const auto &[thread, line] : m_pending) {
        if (!line.empty())
            m_sink(line);
    }
}

LineTee::int_type LineTee::overflow(int_type ch)
{
    if (traits_type::eq_int_type(ch, traits_type::eof()))
        return traits_type::not_eof(ch);
    const char c = traits_type::to_char_type(ch);
    return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
}

std::streamsize LineTee::xsputn(const char *s, std::streamsize n)
{
    const std::lock_guard lock(m_mutex);
    const std::streamsize passed = m_original ? m_original->sputn(s, n) : n;
    std::string &pending = m_pending[std::this_thread::get_id()];
    for (std::streamsize i = 0; i < n; ++i) {
        if (s[i] == '\n') {
            m_sink(pending);
            pending.clear();
        } else {
            pending.push_back(s[i]);
        }
    }
    return passed;
}

int LineTee::sync()
{
    const std::lock_guard lock(m_mutex);
    return m_original ? m_original->pubsync() : 0;
}

RunLog::RunLog(const QString &path, qint64 capBytes)
{
    QString error;
    if (!m_file.open(path, &error, capBytes)) {
        std::cerr << "no log file: cannot write " << qPrintable(path) << ": " << qPrintable(error) << std::endl;
        return;
    }
    m_tee = std::make_unique<LineTee>(std::cerr, [this](const std::string &line) { m_file.write(streamText(line)); });
    g_runLog = &m_file;
    g_previousHandler = qInstallMessageHandler(logQtMessage);
}

RunLog::~RunLog()
{
    if (!m_tee)
        return;
    qInstallMessageHandler(g_previousHandler);
    g_previousHandler = nullptr;
    g_runLog = nullptr;
    m_tee.reset();
}

void writeRunLog(const QString &text)
{
    if (LogFile *log = g_runLog.load())
        log->write(text);
}
