#include "model/SocketWatch.h"
#include "model/UniqueFd.h"

#include <QTest>

#include <sys/socket.h>
#include <unistd.h>

namespace {

// Both ends of a connected pair of local stream sockets.
struct Pair
{
    UniqueFd near;
    UniqueFd far;
};

Pair connectedPair()
{
    int ends[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0)
        return {};
    return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

[[nodiscard]] bool say(const Pair &pair)
{
    return ::write(pair.far.get(), "x", 1) == 1;
}

} // namespace

class TestSocketWatch : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void readyUntilReadOrStopped();
    void callbackMayStopAWatchThatIsAlsoReady();
    void callbackMayWatchAReusedDescriptor();
};

// Like a socket notifier: called on every turn of the loop while something waits to be
// read, never once it is read, and never after stop().
void TestSocketWatch::readyUntilReadOrStopped()
{
    SocketWatch watch;
    const Pair pair = connectedPair();
    QVERIFY(pair.near);
    int calls = 0;
    bool drain = false;
    QVERIFY(watch.watch(pair.near.get(), SocketWatch::Readiness::Readable, [&] {
        ++calls;
        char byte = 0;
        if (drain)
            QCOMPARE(::read(pair.near.get(), &byte, 1), ssize_t(1));
    }));

    QTest::qWait(50);
    QCOMPARE(calls, 0);

    QVERIFY(say(pair));
    QTRY_VERIFY(calls >= 3);

    drain = true;
    char peeked = 0;
    QTRY_VERIFY(::recv(pair.near.get(), &peeked, 1, MSG_PEEK) < 0);
    const int afterRead = calls;
    QTest::qWait(50);
    QCOMPARE(calls, afterRead);

    // Writable at once; replacing the watch changes what it waits for.
    int writable = 0;
    QVERIFY(watch.watch(pair.near.get(), SocketWatch::Readiness::Writable, [&] { ++writable; }));
    QTRY_VERIFY(writable > 0);
    watch.stop(pair.near.get());
    QVERIFY(say(pair));
    const int stoppedAt = writable;
    QTest::qWait(50);
    QCOMPARE(writable, stoppedAt);
    QCOMPARE(calls, afterRead);
}

// Two sockets ready in the same turn: the first one's callback stops the second's watch
// and closes its socket, as a check that ends does, and the second is not called.
void TestSocketWatch::callbackMayStopAWatchThatIsAlsoReady()
{
    SocketWatch watch;
    Pair first = connectedPair();
    Pair second = connectedPair();
    QVERIFY(first.near && second.near);
    int firstCalls = 0;
    int secondCalls = 0;
    const auto stopOther = [&](Pair &other, int &calls) {
        ++calls;
        if (other.near) {
            watch.stop(other.near.get());
            other.near = UniqueFd();
        }
    };
    QVERIFY(watch.watch(first.near.get(), SocketWatch::Readiness::Readable,
                        [&] { stopOther(second, firstCalls); }));
    QVERIFY(watch.watch(second.near.get(), SocketWatch::Readiness::Readable,
                        [&] { stopOther(first, secondCalls); }));
    QVERIFY(say(first));
    QVERIFY(say(second));
    QTRY_VERIFY(firstCalls + secondCalls > 0);
    QTest::qWait(50);
    // Whichever came first stopped the other for good; the survivor keeps being called,
    // as nothing reads it.
    QCOMPARE(firstCalls == 0, secondCalls > 0);
    QVERIFY(firstCalls + secondCalls >= 2);
}

// As above, but the first callback then opens a socket, which takes the number just freed,
// and watches it, as a check that follows a redirect or lets a waiting one in does. The
// readiness of the socket closed is not the new one's: nothing has arrived there.
void TestSocketWatch::callbackMayWatchAReusedDescriptor()
{
    SocketWatch watch;
    Pair first = connectedPair();
    Pair second = connectedPair();
    QVERIFY(first.near && second.near);
    Pair fresh;
    int freedNumber = -1;
    int calls = 0;
    int freshCalls = 0;
    const auto replaceOther = [&](Pair &other) {
        ++calls;
        if (!other.near)
            return;
        freedNumber = other.near.get();
        watch.stop(freedNumber);
        other.near = UniqueFd();
        fresh = connectedPair();
        watch.watch(fresh.near.get(), SocketWatch::Readiness::Readable, [&] { ++freshCalls; });
    };
    QVERIFY(watch.watch(first.near.get(), SocketWatch::Readiness::Readable,
                        [&] { replaceOther(second); }));
    QVERIFY(watch.watch(second.near.get(), SocketWatch::Readiness::Readable,
                        [&] { replaceOther(first); }));
    QVERIFY(say(first));
    QVERIFY(say(second));
    QTRY_VERIFY(calls > 0);
    QCOMPARE(fresh.near.get(), freedNumber);
    QCOMPARE(freshCalls, 0);
}

QTEST_GUILESS_MAIN(TestSocketWatch)
#include "tst_socketwatch.moc"
