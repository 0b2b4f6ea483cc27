/*
 * Checks the console's parser line by line, then runs the console program as a child process and
 * compares what it prints with expected pieces. The second test sends all commands in one go and
 * closes the pipe, so the answers come in command order. Value numbers run on from one command to
 * the next: inserting a command that returns a value shifts every later $n in the expectations.
 */
#include "VDebugConsole.h"

#include "VexoTestSupport.h"

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

namespace {

TEST(VDebugConsole, ParsesModifiersNamesAndArguments)
{
    struct Case
    {
        QString line;
        QByteArray name;
        QStringList arguments;
        // Compared with the enum as a plain int: 0 without a prefix, 1 for "thread:", 2 for a
        // repeat count.
        int mode;
        // Checked only for repeated calls; elsewhere the 1 is a filler.
        int repeat;
        QString notice;
    };
    // The parser is lenient: "bar( a  b ,, c )" gives "a b" and "c", since runs of blanks shrink
    // to one and empty arguments vanish. "12x:" counts as 12, a missing ")" is accepted, and an
    // unknown keyword is dropped with a notice while the call still goes ahead. A ":" with nothing
    // before it stays part of the name.
    const Case cases[] = {
        {QStringLiteral("foo()"), "foo", {}, 0, 1, {}},
        {QStringLiteral("  foo  "), "foo", {}, 0, 1, {}},
        {QStringLiteral("bar(1, abc, true)"), "bar", {QStringLiteral("1"), QStringLiteral("abc"), QStringLiteral("true")}, 0, 1, {}},
        {QStringLiteral("bar( a  b ,, c )"), "bar", {QStringLiteral("a b"), QStringLiteral("c")}, 0, 1, {}},
        {QStringLiteral("6:foo()"), "foo", {}, 2, 6, {}},
        {QStringLiteral("12x:foo()"), "foo", {}, 2, 12, {}},
        {QStringLiteral("thread:foo(1)"), "foo", {QStringLiteral("1")}, 1, 1, {}},
        {QStringLiteral("x:foo()"), "foo", {}, 0, 1, QStringLiteral("ignoring unknown keyword x")},
        // A ':' inside the arguments is no modifier.
        {QStringLiteral("open(http://host)"), "open", {QStringLiteral("http://host")}, 0, 1, {}},
        {QStringLiteral(":foo()"), ":foo", {}, 0, 1, {}},
        {QStringLiteral("foo(1, 2"), "foo", {QStringLiteral("1"), QStringLiteral("2")}, 0, 1, {}},
        {QString(), "", {}, 0, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.toStdString());
        // Fresh for each case, so a notice from an earlier line cannot pass for this one's.
        QString notice;
        const VDebugConsole::MethodInput input = VDebugConsole::parse(c.line, &notice);
        EXPECT_EQ(input.name, c.name);
        QStringList arguments;
        for (const QVariant& argument : input.arguments)
            arguments << argument.toString();
        EXPECT_EQ(arguments, c.arguments);
        EXPECT_EQ(input.mode, c.mode);
        if (c.mode == VDebugConsole::MethodInput::CallRepeatedly) {
            EXPECT_EQ(input.repeatCount, c.repeat);
        }
        EXPECT_EQ(notice, c.notice);
    }
}

// The state letter of /proc/<pid>/stat.
char processState(qint64 pid)
{
    const QByteArray stat = vexotest::readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    // The program name stands in parentheses and may itself contain blanks or ")", so the last ")"
    // is the one to trust. In "1234 (tool) S 1" it is at index 10 and the state letter at 12.
    const qsizetype end = stat.lastIndexOf(')');
    return end > 0 && end + 2 < stat.size() ? stat[end + 2] : '?';
}

// The console tool driven through a pipe: every command's answer, then the
// end of its input, after which it prompts no more and sleeps.
TEST(VDebugConsole, AnswersCommandsFromAPipeAndStopsAtTheEnd)
{
    // The threaded call comes last, because its answer may arrive before or after the final prompt
    // and would otherwise mix with the answers of later commands.
    const QStringList commands{
        QStringLiteral("add(2, 40)"),
        QStringLiteral("greet(abc, true)"),
        QStringLiteral("greet(abc, 0)"),
        QStringLiteral("add(1)"),
        QStringLiteral("retval(0)"),
        QStringLiteral("retval(7)"),
        QStringLiteral("Ad()"),
        QStringLiteral("x:hello()"),
        QStringLiteral("3:counter()"),
        QStringLiteral("isEven(4)"),
        QStringLiteral("add(one, 2)"),
        QStringLiteral("four(1, 2, 3, 4)"),
        QStringLiteral("half(3)"),
        QStringLiteral("hidden()"),
        QStringLiteral(""),
        QStringLiteral("help()"),
        QStringLiteral("thread:isEven(3)"),
    };
    QProcess console;
    // Both output channels arrive as one stream, so a message is found whichever of them it was
    // written to.
    console.setProcessChannelMode(QProcess::MergedChannels);
    console.start(QStringLiteral(VEXO_DEBUG_CONSOLE_TOOL), {});
    ASSERT_TRUE(console.waitForStarted(10000));
    console.write(commands.join(QLatin1Char('\n')).toLocal8Bit() + '\n');
    // Gives the console its end of input once the pending commands are written.
    console.closeWriteChannel();

    // Once its input is exhausted the console sleeps instead of prompting
    // again and again.
    QByteArray output;
    const qint64 pid = console.processId();
    // The 17 commands make 18 prompts: one for each command and one that meets the end of input.
    // The threaded answer is awaited separately, as the prompt does not wait for it. State 'S'
    // tells a sleeping process from one that spins in a loop.
    ASSERT_TRUE(vexotest::waitFor([&] {
        console.waitForReadyRead(50);
        output += console.readAll();
        return output.count("(tool)") == commands.size() + 1 && output.contains("$8 = (bool) 0\n")
               && processState(pid) == 'S';
    })) << output.toStdString();
    // One look at the state could fall between two prompts, so a further 100 ms of reading must
    // bring no new one.
    console.waitForReadyRead(100);
    output += console.readAll();
    EXPECT_EQ(output.count("(tool)"), commands.size() + 1) << output.toStdString();
    // The end of input does not end the console, which is why it has to be killed.
    EXPECT_EQ(console.state(), QProcess::Running);
    console.kill();
    console.waitForFinished(10000);

    const QString text = QString::fromLocal8Bit(output);
    // Each answer ends its line; the next prompt begins on a line of its own.
    const QStringList expected{
        QStringLiteral("Welcome to tool\n(tool)$0 = (int) 42\n\n"),
        QStringLiteral("(tool)$1 = (QString) ABC\n\n(tool)$2 = (QString) abc\n\n"),
        // A wrong argument count names the right form and calls nothing.
        QStringLiteral("(tool)please use correct form: add(int,int)\n\n(tool)$0 = (int) 42\n\n"),
        QStringLiteral("(tool)no such return value\n\n"),
        QStringLiteral("(tool)no such method: Ad\nDid you mean one of the following?\nint add(int a, int b)\n\n"),
        QStringLiteral("(tool)ignoring unknown keyword x\nhello called\n\n"),
        QStringLiteral("(tool)$3 = (int) 1\n$4 = (int) 2\n$5 = (int) 3\n\n"),
        QStringLiteral("(tool)$6 = (bool) 1\n\n"),
        QStringLiteral("(tool)not a decimal int: one\n\n"),
        QStringLiteral("(tool)Error: input mode not supported (yet)\n\n"),
        QStringLiteral("(tool)$7 = (double) UNSUPPORTED RETURN VALUE (double)\n\n"),
        QStringLiteral("(tool)no such method: hidden\n\n(tool)\n(tool)"),
        QStringLiteral("(tool)Available methods:\nvoid help()\nvoid retval(int number)\nint add(int a, int b)\n"
                       "QString greet(QString who, bool loud)\nint counter()\nbool isEven(int n)\n"
                       "void hello()\nint four(int a, int b, int c, int d) <=== NOT SUPPORTED\n"
                       "double half(int n)\n\n"
                       "Also, each function can be prefixed by a modifier keyword, from the following:\n"
                       "6:foo() ==> run foo() 6 times\nthread:foo() ==> run foo() in a new thread\n\n\n(tool)"),
    };
    // Each piece is only looked for somewhere in the text; its position is not checked.
    for (const QString& piece : expected)
        EXPECT_TRUE(text.contains(piece)) << "missing:\n" << piece.toStdString() << "\nin:\n" << text.toStdString();
    // The call on a thread of its own answers with the next number.
    EXPECT_TRUE(text.contains(QStringLiteral("$8 = (bool) 0\n"))) << text.toStdString();
    // Nine values take $0 to $8. Refused calls and retval() use up no number, while the
    // unsupported double of half(3) does take $7.
    EXPECT_FALSE(text.contains(QStringLiteral("$9")));
}

} // namespace
