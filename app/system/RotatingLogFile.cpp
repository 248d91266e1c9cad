#include "system/RotatingLogFile.h"

#include "system/UniqueFd.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// How long the owner's destruction waits for queued bytes to reach the file: long enough
// for a healthy disk to take two files' worth, short enough that quitting on a hung one
// goes unnoticed.
constexpr std::chrono::milliseconds lastWriteWait{250};

// The most the writer takes from the queue at a time, which bounds its own buffer.
constexpr size_t batchSize = 256 << 10;

// The writer writes at most two files' worth in each such period and then waits for the
// next. A collector that writes faster (a flood, some hundred MB a second) would otherwise
// have the disk written at its own pace on a core the collector and the window need, for
// bytes that the next rotations remove; waiting, the queue keeps its newest bytes and the
// files end up holding the same.
constexpr std::chrono::milliseconds writingPeriod{100};

} // namespace

// The queue between the appending thread and the writing thread: a ring of bytes that
// keeps the newest ones. Everything here is guarded by mutex.
struct RotatingLogFile::Shared
{
    // The ring's pages are left untouched until output reaches them.
    explicit Shared(qint64 size)
        : capacity(size_t(size))
        , ring(new char[size_t(size)])
    { }

    void push(const char *bytes, size_t size)
    {
        if (size > capacity) {
            dropped += size - capacity;
            bytes += size - capacity;
            size = capacity;
        }
        if (used + size > capacity) {
            const size_t lost = used + size - capacity;
            head = (head + lost) % capacity;
            used -= lost;
            dropped += lost;
        }
        const size_t tail = (head + used) % capacity;
        const size_t first = std::min(size, capacity - tail);
        std::memcpy(ring.get() + tail, bytes, first);
        std::memcpy(ring.get(), bytes + first, size - first);
        used += size;
    }

    // Moves the oldest queued bytes, at most batchSize, to out.
    void take(std::vector<char> &out)
    {
        const size_t size = std::min(used, batchSize);
        out.resize(size);
        const size_t first = std::min(size, capacity - head);
        std::memcpy(out.data(), ring.get() + head, first);
        std::memcpy(out.data() + first, ring.get(), size - first);
        head = (head + size) % capacity;
        used -= size;
    }

    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable finished;
    const size_t capacity;
    const std::unique_ptr<char[]> ring;
    size_t head = 0;
    size_t used = 0;
    // Bytes lost from the front of the queue since the writer last took it.
    size_t dropped = 0;
    bool retry = false;
    bool writerWaits = false;
    bool stopping = false;
    bool done = false;
};

namespace {

// The writing thread's side: the open file and what has gone wrong with it.
class Writer
{
public:
    Writer(const QString &path, qint64 rotateAt)
        : m_path(QFile::encodeName(path))
        , m_previous(m_path + ".1")
        , m_rotateAt(rotateAt)
    { }

    // A file left unwritten after a failure is tried again.
    void retry() { m_skipped = false; }

    // Bytes went missing before data: they are the older ones, so the file they would have
    // continued makes way for a new one.
    void afterGap()
    {
        if (m_file)
            rotate();
    }

    void write(const char *data, size_t size)
    {
        while (size > 0) {
            if (!m_file && !open(data[0]))
                return;
            if (m_size >= m_rotateAt) {
                if (!rotate())
                    return;
                continue;
            }
            const size_t piece = std::min(size, size_t(m_rotateAt - m_size));
            const ssize_t written = ::write(m_file.get(), data, piece);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0) {
                // A full disk may have room again for the next bytes; these are lost.
                report("cannot write to it", written < 0 ? errno : ENOSPC);
                return;
            }
            m_size += written;
            data += written;
            size -= size_t(written);
        }
    }

private:
    // firstByte: the first byte about to be written, to keep an earlier run's last line
    // apart from it.
    bool open(char firstByte)
    {
        if (m_skipped)
            return false;
        makeFolder();
        // Non-blocking, so that a FIFO put in the file's place is never waited on; the
        // file type is checked before anything is written.
        UniqueFd file(::open(m_path.constData(),
                             O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                             0600));
        if (!file) {
            skip(errno == ELOOP ? "it is a symbolic link" : "cannot open it",
                 errno == ELOOP ? 0 : errno);
            return false;
        }
        struct stat status = {};
        if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
            skip("it is no regular file", 0);
            return false;
        }
        m_file = std::move(file);
        m_size = status.st_size;
        char last = '\n';
        if (m_size > 0 && m_size < m_rotateAt && firstByte != '\n'
            && ::pread(m_file.get(), &last, 1, m_size - 1) == 1 && last != '\n')
            write("\n", 1);
        return true;
    }

    bool rotate()
    {
        m_file = UniqueFd();
        // A file removed meanwhile has made way already.
        if (::rename(m_path.constData(), m_previous.constData()) != 0 && errno != ENOENT) {
            skip("cannot rename it to .1", errno);
            return false;
        }
        return open('\n');
    }

    // The folder and its parents; the folder itself closed to others, as the output may
    // hold what only its user should read.
    void makeFolder() const
    {
        const qsizetype slash = m_path.lastIndexOf('/');
        if (slash <= 0)
            return;
        const QByteArray folder = m_path.left(slash);
        for (qsizetype next = folder.indexOf('/', 1); next > 0;
             next = folder.indexOf('/', next + 1))
            ::mkdir(folder.left(next).constData(), 0755);
        ::mkdir(folder.constData(), 0700);
    }

    void skip(const char *what, int error)
    {
        m_file = UniqueFd();
        m_skipped = true;
        report(what, error);
    }

    // One line on standard error for each cause, however often it recurs.
    void report(const char *what, int error)
    {
        const std::pair<const char *, int> cause{what, error};
        if (std::find(m_reported.begin(), m_reported.end(), cause) != m_reported.end())
            return;
        m_reported.push_back(cause);
        char reason[256];
        QByteArray line
            = "vantle-helper: the collector's output is not kept in " + m_path + ": " + what;
        if (error != 0)
            line += QByteArray(" (") + strerror_r(error, reason, sizeof reason) + ')';
        line += '\n';
        for (qsizetype at = 0; at < line.size();) {
            const ssize_t written
                = ::write(STDERR_FILENO, line.constData() + at, size_t(line.size() - at));
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                break;
            at += written;
        }
    }

    const QByteArray m_path;
    const QByteArray m_previous;
    const qint64 m_rotateAt;
    UniqueFd m_file;
    qint64 m_size = 0;
    bool m_skipped = false;
    std::vector<std::pair<const char *, int>> m_reported;
};

} // namespace

RotatingLogFile::RotatingLogFile(const QString &path, qint64 rotateAt)
    : m_path(path)
    // Two files' worth: whatever the writer loses from the front of a full queue, the
    // rotations of the bytes behind it would have removed.
    , m_shared(std::make_shared<Shared>(2 * rotateAt))
{
    // The thread holds its own share of the queue and outlives this object when the disk
    // hangs; it needs nothing else of it.
    try {
        std::thread thread([shared = m_shared, writer = Writer(path, rotateAt),
                            budget = 2 * size_t(rotateAt)]() mutable {
            std::vector<char> batch;
            size_t writtenInPeriod = 0;
            auto periodStart = std::chrono::steady_clock::now();
            std::unique_lock lock(shared->mutex);
            for (;;) {
                shared->writerWaits = true;
                shared->wake.wait(
                    lock, [&] { return shared->used > 0 || shared->retry || shared->stopping; });
                shared->writerWaits = false;
                if (shared->used == 0 && !shared->retry)
                    break;
                shared->take(batch);
                if (const auto now = std::chrono::steady_clock::now();
                    now - periodStart >= writingPeriod) {
                    periodStart = now;
                    writtenInPeriod = 0;
                }
                const bool gap = std::exchange(shared->dropped, 0) > 0;
                const bool retry = std::exchange(shared->retry, false);
                lock.unlock();
                if (retry)
                    writer.retry();
                if (gap)
                    writer.afterGap();
                if (!batch.empty())
                    writer.write(batch.data(), batch.size());
                writtenInPeriod += batch.size();
                lock.lock();
                if (writtenInPeriod >= budget)
                    shared->wake.wait_until(lock, periodStart + writingPeriod,
                                            [&] { return shared->stopping; });
            }
            shared->done = true;
            shared->finished.notify_all();
        });
        ::pthread_setname_np(thread.native_handle(), "collector log");
        thread.detach();
    } catch (const std::system_error &) {
        // No thread to be had (the process is at its limit): the output goes to the window
        // alone, and nothing waits for a writer.
        m_shared->done = true;
        const QByteArray line = "vantle-helper: the collector's output is not kept in "
            + QFile::encodeName(path) + ": no thread to write it\n";
        [[maybe_unused]] const ssize_t written
            = ::write(STDERR_FILENO, line.constData(), size_t(line.size()));
    }
}

RotatingLogFile::~RotatingLogFile()
{
    std::unique_lock lock(m_shared->mutex);
    m_shared->stopping = true;
    m_shared->wake.notify_one();
    m_shared->finished.wait_for(lock, lastWriteWait, [this] { return m_shared->done; });
}

void RotatingLogFile::append(QByteArrayView bytes)
{
    if (bytes.isEmpty())
        return;
    m_lastByte = bytes.back();
    bool writerWaits = false;
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->push(bytes.data(), size_t(bytes.size()));
        writerWaits = std::exchange(m_shared->writerWaits, false);
    }
    // Woken while the lock is still held, the writer would only wake to wait for it.
    if (writerWaits)
        m_shared->wake.notify_one();
}

void RotatingLogFile::beginSection(QByteArrayView line)
{
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->retry = true;
    }
    if (m_lastByte != '\n')
        append("\n");
    append(line);
}
