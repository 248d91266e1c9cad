#include "rules/ZipCode.h"

#include "rules/TextRules.h"

#include <cstddef>
#include <cstdint>

// Any bytes as a weather file, and any text as typed input: the result is always a
// clean code that normalises to itself.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const QString fromFile = ZipCode::fromWeatherJson(bytes);
    const QString typed = ZipCode::normalized(QString::fromUtf8(bytes));
    for (const QString &code : {fromFile, typed}) {
        if (TextRules::countNumericClusters(code) > ZipCode::length
            || ZipCode::normalized(code) != code)
            __builtin_trap();
    }
    return 0;
}
