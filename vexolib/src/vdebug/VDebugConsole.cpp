/*
 * Runs a read-and-call loop: a text line is split into a modifier, a method name and string
 * arguments, the name is looked up among the object's protected slots through Qt's meta-object
 * data, and the slot is called with converted arguments. Plain and repeated commands run on the
 * thread that is in the loop, "thread:" commands on a worker that goes through the same call path.
 * Both paths share one list of return values and its lock, and a value's position in that list is
 * the number the user sees. The console has to outlive its workers, since they keep a bare pointer
 * to it.
 */
#include "VDebugConsole.h"

#include "VMutex.h"
#include "VThread.h"

#include <QMetaType>

#include <array>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

namespace {

// Runs one "thread:" command on a thread of its own, which frees itself.
class CommandThread : public VThread
{
public:
    CommandThread(VDebugConsole* console, VDebugConsole::MethodInput command,
                  void (*invoke)(VDebugConsole*, const VDebugConsole::MethodInput&))
        : VThread("thread"), _console(console), _command(std::move(command)), _invoke(invoke)
    {
    }

    void run() override
    {
        // Goes through a function pointer because invokeMethod is protected; the lambda that
        // supplies it is written inside a console member and so has access.
        _invoke(_console, _command);
        // Nothing may touch the object after this, so it must have been created with new and the
        // creator must drop its pointer once start() succeeds.
        delete this;
    }

private:
    VDebugConsole* _console;
    // A copy, because the input loop overwrites its own command with the next line while this
    // thread may still be working.
    VDebugConsole::MethodInput _command;
    void (*_invoke)(VDebugConsole*, const VDebugConsole::MethodInput&);
};

} // namespace

VDebugConsole::VDebugConsole(const QString& name, QObject* parent)
    : QObject(parent), _name(name), _returnValuesLock(new VMutex)
{
}

VDebugConsole::~VDebugConsole()
{
    // The header only forward-declares VMutex, so the lock is created and deleted here, where the
    // type is complete.
    delete _returnValuesLock;
}

void VDebugConsole::print(const QString& text)
{
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    // The prompt ends without a newline, so without the flush it could stay in the buffer while
    // the console waits for input.
    std::fflush(stdout);
}

void VDebugConsole::run()
{
    print(QStringLiteral("Welcome to ") + _name);
    MethodInput command;
    // A blank line still counts as input and yields an empty name, which is skipped; only a failed
    // read ends the loop.
    while (getInput(&command)) {
        if (command.name.isEmpty())
            continue;
        if (command.mode == MethodInput::CallInThread) {
            auto* thread = new CommandThread(this, command, [](VDebugConsole* console,
                                                               const MethodInput& input) {
                console->invokeMethod(input);
            });
            try {
                thread->start();
            } catch (const std::exception& error) {
                // When start() throws, run() never gets to free the object, so it is freed here
                // and the prompt carries on.
                delete thread;
                print(QStringLiteral("cannot start a thread: %1\n").arg(QString::fromLocal8Bit(error.what())));
            }
        } else {
            invokeMethod(command);
        }
    }
    // Nothing more will come: wait without prompting again.
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(24));
}

bool VDebugConsole::getInput(MethodInput* command)
{
    print(QStringLiteral("\n(") + _name + QLatin1Char(')'));
    std::string line;
    if (!std::getline(std::cin, line))
        return false;
    QString notice;
    *command = parse(QString::fromLocal8Bit(line.data(), static_cast<qsizetype>(line.size())), &notice);
    if (!notice.isEmpty())
        print(notice + QLatin1Char('\n'));
    return true;
}

// Works on text alone and does not check that the method exists. For "6:add(1, 2)" the result is
// mode CallRepeatedly, count 6, name "add" and the arguments "1" and "2", still as strings;
// invokeMethod converts them once it knows the parameter types.
VDebugConsole::MethodInput VDebugConsole::parse(const QString& line, QString* notice)
{
    MethodInput command;
    QString text = line.trimmed();
    // A modifier ends at the first ':' before the argument list; a ':' inside
    // the arguments is part of them.
    const qsizetype colon = text.indexOf(QLatin1Char(':'));
    const qsizetype open = text.indexOf(QLatin1Char('('));
    // In "6:tick()" the colon at 1 comes before the parenthesis at 6, so "6" is a modifier; in
    // "say(a:b)" the colon at 5 follows the parenthesis at 3 and stays in the argument. A colon in
    // first position is left as part of the name.
    if (colon > 0 && (open < 0 || colon < open)) {
        const QString modifier = text.left(colon).trimmed();
        text = text.mid(colon + 1).trimmed();
        if (modifier == QLatin1String("thread")) {
            command.mode = MethodInput::CallInThread;
        } else if (!modifier.isEmpty() && modifier[0].isDigit()) {
            qsizetype digits = 0;
            while (digits < modifier.size() && modifier[digits].isDigit())
                ++digits;
            command.mode = MethodInput::CallRepeatedly;
            // Only the leading digits count, so "6x:" also means 6. A number too large for int
            // converts to 0, and then the method is not called at all, just as with "0:".
            command.repeatCount = modifier.left(digits).toInt();
        } else if (notice) {
            *notice = QStringLiteral("ignoring unknown keyword ") + modifier;
        }
    }

    const qsizetype paren = text.indexOf(QLatin1Char('('));
    command.name = (paren < 0 ? text : text.left(paren)).trimmed().toUtf8();
    // With the parenthesis in first position the name is empty and the arguments don't matter, as
    // run() skips such a command.
    if (paren > 0) {
        const qsizetype close = text.indexOf(QLatin1Char(')'), paren);
        // The list ends at the first closing parenthesis, or at the end of the line if there is
        // none. For "add(1, 2)" paren is 3 and close is 8, so 4 characters from position 4 are
        // taken: "1, 2".
        const QString inner = text.mid(paren + 1, close < 0 ? -1 : close - paren - 1);
        for (const QString& part : inner.split(QLatin1Char(','))) {
            const QString argument = part.simplified();
            // Empty pieces are dropped, so "f()" has no arguments and "f(1,,2)" has two. There is
            // no quoting: a comma always separates, and an empty string cannot be passed.
            if (!argument.isEmpty())
                command.arguments.append(QVariant(argument));
        }
    }
    return command;
}

QList<QMetaMethod> VDebugConsole::commands() const
{
    QList<QMetaMethod> methods;
    const QMetaObject* meta = metaObject();
    for (int i = 0; i < meta->methodCount(); ++i) {
        const QMetaMethod method = meta->method(i);
        // The index range includes inherited methods, so help() and retval() show up beside a
        // subclass's own protected slots.
        if (method.methodType() == QMetaMethod::Slot && method.access() == QMetaMethod::Protected)
            methods.append(method);
    }
    return methods;
}

// Mirrors the limits that invokeMethod enforces and has to change along with them. The return type
// is not considered here.
bool VDebugConsole::isSupported(const QMetaMethod& method)
{
    if (method.parameterCount() > 3)
        return false;
    for (int i = 0; i < method.parameterCount(); ++i) {
        const int type = method.parameterType(i);
        if (type != QMetaType::Int && type != QMetaType::QString && type != QMetaType::Bool)
            return false;
    }
    return true;
}

QString VDebugConsole::describe(const QMetaMethod& method)
{
    QStringList parameters;
    const QList<QByteArray> types = method.parameterTypes();
    const QList<QByteArray> names = method.parameterNames();
    for (int i = 0; i < types.size(); ++i) {
        QString parameter = QString::fromLatin1(types[i]);
        if (i < names.size() && !names[i].isEmpty())
            parameter += QLatin1Char(' ') + QString::fromLatin1(names[i]);
        parameters << parameter;
    }
    const QByteArray returnType = method.returnType() == QMetaType::Void
                                      ? QByteArray("void")
                                      : QByteArray(method.typeName());
    return QString::fromLatin1(returnType) + QLatin1Char(' ') + QString::fromLatin1(method.name())
           + QLatin1Char('(') + parameters.join(QStringLiteral(", ")) + QLatin1Char(')');
}

// Every check and conversion is finished before the first call, so a bad argument means the slot
// does not run even once. May run on several threads at the same time; apart from the return
// values it works on locals.
void VDebugConsole::invokeMethod(const MethodInput& command)
{
    const QString name = QString::fromUtf8(command.name);
    QList<QMetaMethod> candidates;
    for (const QMetaMethod& method : commands()) {
        if (method.name() == command.name)
            candidates.append(method);
    }
    if (candidates.isEmpty()) {
        print(QStringLiteral("no such method: ") + name + QLatin1Char('\n'));
        printAlternateMethod(command.name);
        return;
    }
    // Of overloads, the one taking as many arguments as were given.
    QMetaMethod method = candidates.first();
    for (const QMetaMethod& candidate : candidates) {
        // Only the number of arguments decides, not their types; between overloads of equal count
        // the first in meta-object order wins. If none fits, the first candidate remains and its
        // signature is shown as the correct form.
        if (candidate.parameterCount() == command.arguments.size()) {
            method = candidate;
            break;
        }
    }

    const qsizetype count = command.arguments.size();
    if (count != method.parameterCount()) {
        print(QStringLiteral("please use correct form: ")
              + QString::fromLatin1(method.methodSignature()) + QLatin1Char('\n'));
        return;
    }
    if (count > 10) {
        print(QStringLiteral("can't have more than 10 arguments for a method\n"));
        return;
    }
    // The arrays below have three slots, so this check also keeps their indexes in range.
    if (count > 3) {
        print(QStringLiteral("Error: input mode not supported (yet)\n"));
        return;
    }

    std::array<int, 3> ints{};
    std::array<bool, 3> bools{};
    std::array<QString, 3> strings;
    // These hold only pointers into the three arrays above, which must therefore live until the
    // last call is done. Entries left at their default tell invoke() that there is no such
    // argument.
    std::array<QGenericArgument, 3> arguments;
    for (qsizetype i = 0; i < count; ++i) {
        const QString text = command.arguments[i].toString();
        switch (method.parameterType(static_cast<int>(i))) {
        case QMetaType::Int: {
            bool ok = false;
            // Base 10 is explicit, so "0x10" is refused, as are values that overflow int.
            ints[i] = text.toInt(&ok, 10);
            if (!ok) {
                print(QStringLiteral("not a decimal int: ") + text + QLatin1Char('\n'));
                return;
            }
            arguments[i] = QGenericArgument("int", &ints[i]);
            break;
        }
        case QMetaType::Bool:
            // QVariant reads "0" and "false" in any letter case as false and other non-empty text
            // as true, so "no" becomes true.
            bools[i] = QVariant(text).toBool();
            arguments[i] = QGenericArgument("bool", &bools[i]);
            break;
        case QMetaType::QString:
            strings[i] = text;
            arguments[i] = QGenericArgument("QString", &strings[i]);
            break;
        default:
            print(QStringLiteral("Error: failed to execute method ") + name + QLatin1Char('\n'));
            return;
        }
    }

    const bool returnsValue = method.returnType() != QMetaType::Void;
    if (returnsValue && !method.returnMetaType().isValid()) {
        print(QStringLiteral("Error: failed to execute method ") + name + QLatin1Char('\n'));
        return;
    }
    const int calls = command.mode == MethodInput::CallRepeatedly ? command.repeatCount : 1;
    for (int call = 0; call < calls; ++call) {
        // A fresh, default-constructed value of the return type for each call gives the slot a
        // place to write its result and keeps remembered results separate.
        QVariant value = returnsValue ? QVariant(method.returnMetaType()) : QVariant();
        const QGenericReturnArgument returned = returnsValue
                                                    ? QGenericReturnArgument(method.typeName(), value.data())
                                                    : QGenericReturnArgument();
        // A direct connection runs the slot on the current thread, which is what makes "thread:"
        // work although the console object belongs to another one, and it is required for fetching
        // a return value.
        if (!method.invoke(this, Qt::DirectConnection, returned, arguments[0], arguments[1],
                           arguments[2])) {
            print(QStringLiteral("Error: failed to execute method ") + name + QLatin1Char('\n'));
            return;
        }
        if (!returnsValue)
            continue;
        // Taken only after the slot has returned, so a slow slot does not hold up others. It
        // covers numbering, appending and printing, which keeps $n equal to the list index and the
        // output in number order. printReturnValue locks the same mutex again, so this relies on
        // VMutex letting its owner lock it twice.
        _returnValuesLock->lock();
        const int number = _nextReturnValue++;
        _returnValues.append(qMakePair(value, QByteArray(method.typeName())));
        printReturnValue(number);
        _returnValuesLock->unlock();
    }
}

void VDebugConsole::printReturnValue(int number)
{
    _returnValuesLock->lock();
    QString text;
    // Rejects negative numbers and those not handed out yet, since retval() passes on whatever the
    // user typed.
    if (number < 0 || number >= _returnValues.size()) {
        text = QStringLiteral("no such return value");
    } else {
        const QVariant& value = _returnValues[number].first;
        const QByteArray& type = _returnValues[number].second;
        text = QStringLiteral("$%1 = (%2) ").arg(number).arg(QString::fromLatin1(type));
        switch (value.typeId()) {
        case QMetaType::Int: text += QString::number(value.toInt()); break;
        case QMetaType::Bool: text += value.toBool() ? QStringLiteral("1") : QStringLiteral("0"); break;
        case QMetaType::QString: text += value.toString(); break;
        // The value stays in the list; only its display is limited to these types. An int result
        // of 3 from the first call prints as "$0 = (int) 3".
        default: text += QStringLiteral("UNSUPPORTED RETURN VALUE (%1)").arg(QString::fromLatin1(type));
        }
    }
    _returnValuesLock->unlock();
    print(text + QLatin1Char('\n'));
}

void VDebugConsole::printAlternateMethod(const QByteArray& name)
{
    const QByteArray typed = name.toLower();
    QString text;
    for (const QMetaMethod& method : commands()) {
        // Matches beginnings regardless of case: "RET" suggests retval, "val" does not. Without a
        // match nothing more is printed.
        if (method.name().toLower().startsWith(typed))
            text += describe(method) + QLatin1Char('\n');
    }
    if (!text.isEmpty())
        print(QStringLiteral("Did you mean one of the following?\n") + text);
}

void VDebugConsole::help()
{
    QString text = QStringLiteral("Available methods:\n");
    for (const QMetaMethod& method : commands()) {
        text += describe(method);
        // Such slots are listed all the same, so the user can see that they exist but cannot be
        // called from the prompt.
        if (!isSupported(method))
            text += QStringLiteral(" <=== NOT SUPPORTED");
        text += QLatin1Char('\n');
    }
    text += QStringLiteral("\nAlso, each function can be prefixed by a modifier keyword, from the following:\n"
                           "6:foo() ==> run foo() 6 times\n"
                           "thread:foo() ==> run foo() in a new thread\n\n");
    print(text);
}

void VDebugConsole::retval(int number)
{
    // Returns void, so showing an old value does not itself use up a number.
    printReturnValue(number);
}
