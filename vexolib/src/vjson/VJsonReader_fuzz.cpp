// Fuzz target of the JSON reader. The first byte chooses the reader's flags
// and how the rest is decoded (UTF-8, or raw 16-bit units so that unpaired
// surrogates and every other unit reach the reader). Whatever reads without
// errors must also write and read back as the same value.

#include "VJsonReader.h"
#include "VJsonWriter.h"

#include <QString>

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const int flags = data[0] & 0x3f;
    QString text;
    if (data[0] & 0x40) {
        text = QString(static_cast<qsizetype>((size - 1) / 2), Qt::Uninitialized);
        std::memcpy(text.data(), data + 1, static_cast<size_t>(text.size()) * 2);
    } else {
        text = QString::fromUtf8(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
    }

    VJsonReader reader(flags);
    VJsonValue root;
    if (reader.parse(text, &root) != 0)
        return 0;

    const int style = (data[0] & 0x80) ? 0 : VJsonWriter::STYLED;
    QString written;
    VJsonWriter(style).write(root, written);
    VJsonReader strict(0);
    VJsonValue back;
    if (strict.parse(written, &back) != 0 || strict.getWarningCount() != 0 || !back.isSameAs(root))
        std::abort();
    return 0;
}
