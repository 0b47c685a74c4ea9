/*
 * Replaces an old local file with its new version by fetching only the blocks the old copy lacks.
 * fetchDelta() gets the checked control file, opens both files and hands them to assemble(), which
 * matches blocks, requests the missing ranges and feeds the answers to a DeltaAssembly through a
 * sink. Each step reports failure by throwing, and fetchDelta() turns the exception into the
 * outcome's problem text. The move over the target comes last, after the digests have matched.
 */
#include "deltafetch.h"

#include "blockmatch.h"
#include "controlfile.h"
#include "deltaassembly.h"
#include "errors.h"
#include "filecommit.h"
#include "partialfile.h"

#include <QCryptographicHash>
#include <QFile>

#include <algorithm>

namespace {

// Progress over the content bytes of the ranges, whatever the requests carry
// around them (part headers) and however many requests there are.
class FetchedBytesProgress : public TransferObserver
{
public:
    // inner may be null: then nothing is reported and no stop is ever requested.
    FetchedBytesProgress(TransferObserver *inner, qint64 total) : m_inner(inner), m_total(total) {}
    bool stopRequested() const override { return m_inner && m_inner->stopRequested(); }
    // The two figures passed in are ignored; the sink keeps the running count in fetched, which
    // carries on from one request to the next.
    void progress(qint64, qint64) override
    {
        // A server may join ranges and send more than asked: the total grows with it.
        if (m_inner)
            m_inner->progress(fetched, std::max(m_total, fetched));
    }
    qint64 fetched = 0;

private:
    TransferObserver *m_inner;
    const qint64 m_total;
};

ControlFile fetchControlFile(const DeltaJob &job, const TransferOptions &options)
{
    // Checked before the transfer, because the listed length is also the bound on what is held in
    // memory.
    if (job.controlLength <= 0 || job.controlLength > kMaxControlFileBytes)
        throw UpdateError(QStringLiteral("control file of %1 bytes listed").arg(job.controlLength));
    QByteArray bytes;
    if (const TransferResult fetched = fetchToMemoryBounded(job.controlUrl, job.controlLength, bytes, options);
        !fetched.isDone())
        throw UpdateError(fetched.cause);
    // toHex() writes lower case, so the listed MD5 must be lower case to match.
    if (bytes.size() != job.controlLength
        || QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex() != job.controlMd5.toLatin1())
        throw UpdateError(QStringLiteral("control file of %1 bytes does not match the list").arg(bytes.size()));
    ControlFile control = readControlFile(bytes);
    // The two lengths must agree: the ranges are planned from the control file's length, but
    // requested and finally checked against the listed one.
    if (control.length != job.length)
        throw UpdateError(QStringLiteral("control file describes %1 bytes, the list %2")
                              .arg(control.length)
                              .arg(job.length));
    return control;
}

void assemble(const DeltaJob &job, const ControlFile &control, QFile &local, QFile &partial,
              TransferObserver *observer, const std::function<bool()> &cancelled, const TransferOptions &options,
              DeltaOutcome &outcome)
{
    BlockSources sources = findLocalBlocks(local, control, cancelled);
    // With 2048-byte blocks, a length of 5000 and only block 0 found, this gives the single range
    // 2048-4999, 2952 bytes.
    const QList<ByteRange> missing = missingRanges(sources, control.blockSize, control.length);
    // Nothing to gain over the whole file, which needs no control file to check.
    if (totalSize(missing) == control.length)
        throw UpdateError(QStringLiteral("the local copy has no block in common with the new file"));
    if (job.maxFetch >= 0 && totalSize(missing) > job.maxFetch)
        throw UpdateError(QStringLiteral("the changed blocks (%1 bytes) cost more than the compressed copy")
                              .arg(totalSize(missing)));
    // The sources are moved away here, so the missing ranges have to be worked out before this.
    DeltaAssembly assembly(local, partial, control, std::move(sources));
    FetchedBytesProgress progress(observer, totalSize(missing));
    // A false from write() goes back to the transfer as the sink's answer; the reason stays in
    // assembly.problem().
    const RangeSink sink = [&](qint64 offset, QByteArrayView bytes) {
        progress.fetched += bytes.size();
        return assembly.write(offset, bytes);
    };
    // 250 ranges make three requests, of 100, 100 and 50. When no range is missing there is no
    // request, and finish() copies the whole file from local blocks.
    for (const QList<ByteRange> &request : groupRanges(missing, kMaxRangesPerRequest)) {
        const TransferResult answer =
            fetchRanges(job.fileUrl, rangeSet(request), job.length, sink, &progress, options);
        if (answer.outcome == TransferOutcome::Failed)
            throw UpdateError(answer.cause);
        outcome.fetched = progress.fetched;
        // When the assembly refused the bytes, its own text says more than the transfer's cause,
        // so it goes first.
        if (!answer.isDone())
            throw UpdateError(assembly.problem().isEmpty() ? answer.cause : assembly.problem());
    }
    if (!assembly.finish())
        throw UpdateError(assembly.problem());
    // flush() hands Qt's buffer to the system first, so that flushToStorage() has all the bytes to
    // work on before the file is moved into place.
    if (!partial.flush() || !flushToStorage(partial))
        throw UpdateError(QStringLiteral("cannot write the partial file: %1").arg(partial.errorString()));
    // What is moved into place is exactly what the list describes.
    if (assembly.written() != job.length || assembly.md5Hex() != job.md5)
        throw UpdateError(QStringLiteral("rebuilt file does not match the list"));
    if (assembly.sha1Hex() != control.sha1)
        throw UpdateError(QStringLiteral("rebuilt file does not match the control file's SHA-1"));
}

} // namespace

DeltaOutcome fetchDelta(const DeltaJob &job, TransferObserver *observer, const std::function<bool()> &cancelled,
                        const TransferOptions &options)
{
    // Declared outside the try so that the bytes counted before a failure still reach the caller.
    DeltaOutcome outcome;
    const QString partialName = partialPath(job.target);
    try {
        // Comes before the partial file is opened, so a bad control file fails without truncating
        // that file.
        const ControlFile control = fetchControlFile(job, options);
        QFile local(job.target);
        if (!local.open(QIODevice::ReadOnly))
            throw UpdateError(QStringLiteral("cannot read the local copy: %1").arg(local.errorString()));
        QFile partial(partialName);
        // Truncated because the assembly writes from offset 0 and needs an empty file.
        if (!partial.open(QIODevice::WriteOnly | QIODevice::Truncate))
            throw UpdateError(QStringLiteral("cannot open the partial file: %1").arg(partial.errorString()));
        assemble(job, control, local, partial, observer, cancelled, options, outcome);
        // Both files are closed before the move, since Windows may refuse to replace or rename a
        // file that is still open.
        partial.close();
        local.close();
        commitFile(partialName, job.target);
        outcome.done = true;
    } catch (const std::exception &e) {
        outcome.problem = QString::fromUtf8(e.what());
    }
    return outcome;
}
