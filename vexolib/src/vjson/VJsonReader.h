#pragma once

#include "VJsonValue.h"
#include "VexoLibExport.h"

#include <QString>
#include <QStringList>

#include <vector>

// A tolerant JSON reader. It never throws and never stops at the first
// problem: every problem becomes a numbered "Error: line L, col C - text" or
// "Warning: ..." message and reading goes on. The flags choose what is only
// a warning; a tolerance whose flag is not set is reported as an error.
//
// The input is read as 16-bit units, so text outside ASCII (surrogate pairs
// included) is kept whole inside strings. Arrays and objects nested deeper
// than MAX_DEPTH levels end the reading with an error.
//
// A reader belongs to one thread at a time.
class VEXOLIB_EXPORT VJsonReader
{
public:
    enum Flags {
        COMMENTS_TOLERATED = 1,  // comments give a warning, not an error
        STORE_COMMENTS = 2,      // comments are kept on the values
        CASE_TOLERATED = 4,      // Null, TRUE, False... are accepted with a warning
        BRACKETS_TOLERATED = 8,  // a missing or wrong closing bracket is a warning
        MULTILINE_STRINGS = 16,  // adjacent strings are joined with a warning
        COMMENTS_AFTER = 32      // a comment belongs to the value before it
    };
    static constexpr int DEFAULT_FLAGS = COMMENTS_TOLERATED | CASE_TOLERATED | BRACKETS_TOLERATED | MULTILINE_STRINGS;
    static constexpr int DEFAULT_MAX_MESSAGES = 30;
    static constexpr int MAX_DEPTH = 512;

    explicit VJsonReader(int flags = DEFAULT_FLAGS, int maxMessages = DEFAULT_MAX_MESSAGES);
    VJsonReader(const VJsonReader&) = delete;
    VJsonReader& operator=(const VJsonReader&) = delete;
    virtual ~VJsonReader();

    // Reads the first array or object of `text` into `root` (replacing what
    // it held; may be null) and answers the number of error messages.
    // Text after the closing bracket of that value is not examined.
    int parse(const QString& text, VJsonValue* root);

    QStringList getErrors() const { return _errors; }
    QStringList getWarnings() const { return _warnings; }
    int getErrorCount() const { return _errors.size(); }
    int getWarningCount() const { return _warnings.size(); }

    // The number of leading one-bits of `byte`: 1 when there is none, -1
    // when there are 7 or 8.
    static int UTF8NumBytes(char byte);

private:
    struct Level;

    int next()
    {
        if (_pos >= _end)
            return -1;
        const char16_t c = *_pos++;
        if (c == '\n') {
            ++_line;
            _column = 1;
        } else if (c == '\r') {
            _column = 1;
        } else {
            ++_column;
        }
        return c;
    }
    int peek() const { return _pos < _end ? *_pos : -1; }
    void skipBlanks();
    bool colonFollows(const char16_t* from) const;
    QString sharedKey(QStringView key);
    void readContents(VJsonValue& container, bool isObject);
    void openContainer(Level& level, bool isObject, bool isArrayChar);
    void store(Level& level, bool atClosingBracket);
    void readString(Level& level);
    void storeString(Level& level, QString&& text, int line, bool isSharedKey);
    void readLiteral(Level& level);
    void readComment();
    void internKey(QString& key);
    void commentRead(const QString& comment, int line);
    void newValue(Level& level, VJsonValue&& value, int line);
    static VJsonValue stringValue(QString&& text, int line);
    void addError(const QString& text);
    void addWarning(int flag, const QString& text);
    void addMessage(QStringList& list, const char* prefix, const QString& text, const char* tooMany);

    int _flags;
    int _maxMessages;
    int _line = 1;
    int _column = 1;
    int _depth = 0;
    bool _stopped = false;
    VJsonValue* _lastValue = nullptr; // the value a same-line or "after" comment belongs to
    QStringList _commentsBefore;      // comments waiting for the next value
    QStringList _errors;
    QStringList _warnings;
    // Moved from when the first level is read, and so without payload: the
    // levels' pending values start from it without allocating.
    VJsonValue _nothing;
    const char16_t* _pos = nullptr;
    const char16_t* _end = nullptr;
    // The member names of the document being read, one shared copy of
    // each: an open-addressing table that grows to at most MAX_SHARED_KEYS
    // names.
    static constexpr int MAX_SHARED_KEYS = 4096;
    struct SharedKey
    {
        QString text;
        bool used = false;
    };
    std::vector<SharedKey> _keys;
    int _keyCount = 0;
};
