// The run's log file in the game folder, for the player to send to support:
// every line of the window's log and every standard-error line (the causes of
// failures, which a program started from its icon has nowhere else to put),
// Qt's own warnings but not the browser engine's start-up noise, each with a
// time stamp. One file per program start; the previous one is kept
// beside it with ".1" appended; each stops at a size cap with one line saying so.
//
// Standard-error lines are caught at one place, the stream buffer of std::cerr
// (LineTee), so no writer of std::cerr needs to know about the file. Any thread
// may write; a log that cannot be opened leaves the program as it was.
#pragma once

#include <QDateTime>
#include <QFile>
#include <QString>
#include <QtGlobal>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>

inline constexpr qint64 kLogCapBytes = 1024 * 1024;

// Whether one of Qt's own messages goes to the log. The launcher's own lines
// never pass through Qt's handler (they are the window's log, std::cerr and
// debugLine), so only Qt's warnings and worse are kept, and not the browser
// engine's: its report of the graphics and sandbox it starts with, the news
// page's console ("js") and its other categories ("qt.webengine...").
bool keepsQtMessage(QtMsgType type, const char *category, const QString &message);

// The own file name without ".exe" (any case) and with ".log": "patcher.log".
QString logFileName(const QString &ownName);

// "2026-12-16 01:15:26.123 " and the text: a stamp of fixed width, local time.
QString stampedLine(const QDateTime &when, const QString &text);

class LogFile
{
public:
    using Clock = std::function<QDateTime()>;

    // Starts the log at path for this run: a file already there becomes
    // path + ".1" (replacing the one there). False, and why in *error, when the
    // file cannot be written.
    bool open(const QString &path, QString *error, qint64 capBytes = kLogCapBytes,
              Clock clock = &QDateTime::currentDateTime);
    bool isOpen() const;
    // Each line of text, with a stamp. A line that would leave no room for the
    // closing line under the cap is replaced by that closing line, and nothing
    // is written after it.
    void write(const QString &text);

private:
    void writeBytes(const QByteArray &bytes);

    mutable std::mutex m_mutex;
    QFile m_file;
    qint64 m_cap = kLogCapBytes;
    qint64 m_written = 0;
    bool m_capped = false;
    Clock m_clock;
};

// Sits in a stream's place as its buffer: passes every byte on to the stream's
// own buffer unchanged and gives each complete line (without its line break) to
// sink. Lines are gathered per thread, so lines written by two threads at once
// reach the sink whole. Restores the stream's buffer when destroyed, handing a
// last unfinished line to the sink.
class LineTee : public std::streambuf
{
public:
    using Sink = std::function<void(const std::string &line)>;
    LineTee(std::ostream &stream, Sink sink);
    ~LineTee() override;
    LineTee(const LineTee &) = delete;
    LineTee &operator=(const LineTee &) = delete;

protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char *s, std::streamsize n) override;
    int sync() override;

private:
    std::ostream &m_stream;
    std::streambuf *m_original;
    Sink m_sink;
    std::mutex m_mutex;
    std::map<std::thread::id, std::string> m_pending;
};

// The program's log for one start: opens the file, copies std::cerr and Qt's
// own messages (those keepsQtMessage keeps) into it, and lets writeRunLog reach it. When the file cannot be
// opened (a read-only game folder) it says so in one standard-error line and
// logs nothing. One at a time; made on the main thread before the worker starts.
class RunLog
{
public:
    explicit RunLog(const QString &path, qint64 capBytes = kLogCapBytes);
    ~RunLog();
    RunLog(const RunLog &) = delete;
    RunLog &operator=(const RunLog &) = delete;
    bool isOpen() const { return m_file.isOpen(); }

private:
    LogFile m_file;
    std::unique_ptr<LineTee> m_tee;
};

// Writes text to the open RunLog, if any: the window's log lines. Any thread.
void writeRunLog(const QString &text);
