#pragma once

#include "VJsonValue.h"
#include "VexoLibExport.h"

#include <QString>

#include <deque>
#include <vector>

// Writes a value as JSON text, one value per line. Object members are
// written in ascending order of their keys; members never set (EMPTY) are
// left out and EMPTY array elements are written as null. Doubles are
// written in the shortest form that reads back to the same number; text is
// written as is, with control characters and unpaired surrogates escaped.
//
// A writer belongs to one thread at a time.
class VEXOLIB_EXPORT VJsonWriter
{
public:
    enum Style {
        STYLED = 1,          // indent each line
        WRITE_COMMENTS = 2,  // write the values' comments
        COMMENTS_BEFORE = 4, // every comment before its value
        COMMENTS_AFTER = 8,  // every comment after its value
        SPLIT_STRINGS = 16   // with STYLED, continue strings on a new line after each newline (not plain JSON)
    };

    // Style 0 writes no indentation whatever `baseIndent` and `step` say.
    explicit VJsonWriter(int style = STYLED, int baseIndent = 0, int step = 3);
    VJsonWriter(const VJsonWriter&) = delete;
    VJsonWriter& operator=(const VJsonWriter&) = delete;
    virtual ~VJsonWriter();

    // Appends the text of `value` to `out`. Throws VException, leaving `out`
    // as it was, when `value` is EMPTY or holds a number that is not finite.
    void write(const VJsonValue& value, QString& out);

protected:
    [[noreturn]] void writeEmpty();
    void writeError(const QString& message);
    void writeInt(int value);
    void writeUInt(unsigned int value);
    void writeBool(bool value);
    void writeDouble(double value);
    void writeNull();
    void writeString(const QString& text);

private:
    void writeValue(const VJsonValue& value, const QString* key, bool comma);
    // About the length of the text of `value` at nesting `level`.
    qsizetype estimateSize(const VJsonValue& value, int level) const;
    void appendBlanks(int count);
    // Output: room(n) makes sure that n more characters fit.
    void room(qsizetype count)
    {
        if (_limit - _cursor < count)
            grow(count);
    }
    void grow(qsizetype needed);
    void put(char16_t c)
    {
        room(1);
        *_cursor++ = c;
    }
    void put(QStringView text);
    void putLatin1(const char* begin, const char* end);
    template <std::size_t N>
    void putLiteral(const char (&text)[N])
    {
        putLatin1(text, text + N - 1);
    }
    void writeIndent();
    void writeIndentedComments(const QStringList& comments);
    void newLineUnlessDone();

    int _style;
    int _baseIndent;
    int _step;
    int _level = 0;
    QString* _out = nullptr;
    char16_t* _cursor = nullptr; // the next character of *_out to write
    char16_t* _limit = nullptr;  // the end of *_out
    // A deque: growing it keeps the buffers of the outer levels in place.
    std::deque<std::vector<VJsonObject::const_iterator>> _sortBuffers;
};
