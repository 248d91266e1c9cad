// The collector's output path, one read at a time: decoding plus keeping the last 2000
// characters, against plain UTF-8 decoding of the same bytes.
#include "rules/OutputLog.h"

#include <QByteArray>
#include <QStringDecoder>

#include <benchmark/benchmark.h>

namespace {

// Text like a collector's: request lines, accented and CJK letters, an emoji, CR LF.
QByteArray sampleOutput(qsizetype size)
{
    const QByteArray line = QStringLiteral("GET /health 200 feed=12 été 日本 😀 ok\r\n").toUtf8();
    QByteArray bytes;
    while (bytes.size() < size)
        bytes += line;
    bytes.truncate(size);
    return bytes;
}

void appendToLog(benchmark::State &state)
{
    const QByteArray read = sampleOutput(state.range(0));
    OutputLog output;
    QString log;
    for (auto _ : state) {
        if (std::optional<QString> next = output.append(log, read))
            log = *next;
        benchmark::DoNotOptimize(log.constData());
    }
    state.SetBytesProcessed(state.iterations() * read.size());
}

void plainDecode(benchmark::State &state)
{
    const QByteArray read = sampleOutput(state.range(0));
    QStringDecoder decoder(QStringDecoder::Utf8);
    for (auto _ : state) {
        QString text = decoder.decode(read);
        benchmark::DoNotOptimize(text.constData());
    }
    state.SetBytesProcessed(state.iterations() * read.size());
}

} // namespace

BENCHMARK(appendToLog)->Arg(4096)->Arg(65536);
BENCHMARK(plainDecode)->Arg(4096)->Arg(65536);

BENCHMARK_MAIN();
