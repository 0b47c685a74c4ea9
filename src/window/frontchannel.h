// How a second start in a game folder reaches the launcher already running
// there: a local socket (a named pipe on Windows) named after the folder. The
// running launcher listens; the second start connects, which asks for the
// window to come to the front, and ends. Main thread.
//
// Nothing fails loudly: a channel that cannot listen leaves the launcher as it
// was, and a second start that cannot connect just ends.
#pragma once

#include <QObject>
#include <QString>

#include <functional>

class QLocalServer;
class QWidget;

// The channel's name for the game folder at canonicalFolder (links resolved):
// one per folder and user, short enough for a socket path. Pure.
QString frontChannelName(const QString &canonicalFolder, bool caseInsensitiveNames);

// The channel of the running launcher's folder, from its base folder.
QString frontChannelNameFor(const QString &basePath);

// The running launcher's end: calls onRequest for each connection.
class FrontChannel : public QObject
{
    Q_OBJECT

public:
    // Listens on name; the caller holds the folder's lock, so a socket file
    // left by a launcher that crashed is no one's and is removed first.
    FrontChannel(const QString &name, std::function<void()> onRequest, QObject *parent = nullptr);
    bool isListening() const;

private:
    QLocalServer *m_server = nullptr;
    std::function<void()> m_onRequest;
};

// The second start's end: lets the running launcher take the foreground (on
// Windows only the program the player just started may give it) and asks it
// to come to the front. Waits at most timeoutMs in all; false when no one
// answered.
bool askToFront(const QString &name, int timeoutMs);

// Brings window to the front: restored when minimized, raised and activated.
void bringToFront(QWidget &window);
