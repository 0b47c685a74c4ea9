#include "commitbatch.h"

#include "errors.h"

#include <QFile>

CommitBatch::CommitBatch(const QString &folder)
{
    m_barrier.watch(folder);
}

void CommitBatch::add(const QString &partial, const QString &target, qint64 bytes)
{
    m_moves.push_back({partial, target});
    m_bytes += bytes;
}

bool CommitBatch::touches(const QString &path) const
{
    for (const Move &move : m_moves) {
        if (move.from.compare(path, Qt::CaseInsensitive) == 0 || move.to.compare(path, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

void CommitBatch::commit()
{
    if (m_moves.empty())
        return;
    for (const Move &move : m_moves) {
        // The transfer wrote and closed it; the barrier needs it open.
        QFile file(move.from);
        if (!file.open(QIODevice::ReadOnly))
            throw UpdateError(QStringLiteral("cannot open %1 to flush it: %2").arg(move.from, file.errorString()));
        m_barrier.add(file);
    }
    m_barrier.wait();
    // Taken out first: should a move fail, the files after it stay in their
    // partial files, durable, for the next start to verify and use.
    std::vector<Move> moves;
    moves.swap(m_moves);
    m_bytes = 0;
    for (const Move &move : moves)
        moveIntoPlace(move.from, move.to);
    m_barrier.wait();
}
