// A real php-cgi takes the binding as its standard input and answers a
// FastCGI management record through the connection.
#include "veUnixProcessConnection.h"

#include "veTestPhpCgi.h"
#include "vexoTestSupport.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include <memory>

#include <signal.h>
#include <sys/wait.h>

extern char** environ;

namespace {

constexpr const char* PhpCgi = "/usr/bin/php-cgi8.2";
constexpr unsigned char FcgiGetValues = 9;
constexpr unsigned char FcgiGetValuesResult = 10;

// Puts the 8-byte FastCGI header before the content. The length goes into bytes 4 and 5, high byte
// first: the 48 bytes of the query below give 0 and 48.
QByteArray record(unsigned char type, const QByteArray& content)
{
    QByteArray bytes;
    bytes += char(1); // version
    bytes += char(type);
    bytes += char(0); // request id 0: a management record
    bytes += char(0);
    bytes += char((content.size() >> 8) & 0xFF);
    bytes += char(content.size() & 0xFF);
    bytes += char(0); // padding
    bytes += char(0);
    return bytes + content;
}

// A name-value pair with one-byte lengths, the value's being 0. That form holds for names up to
// 127 bytes.
QByteArray emptyValue(const QByteArray& name)
{
    return char(name.size()) + QByteArray(1, '\0') + name;
}

TEST(veUnixProcessConnectionPhpTest, PhpCgiAnswersOnTheBinding)
{
    VEXO_REQUIRE_PROGRAM(PhpCgi);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    std::unique_ptr<veUnixProcessConnection> connection(
        veUnixProcessConnection::create(false, QByteArray(), QFile::encodeName(dir.path()), 4));
    ASSERT_NE(connection, nullptr);

    const pid_t pid = veStartPhpCgiOnBinding(PhpCgi, connection->bindingHandle(), environ);
    ASSERT_GT(pid, 0);
    // From here the process alone holds the listener, so its death would refuse clients instead of
    // leaving them queued.
    connection->closeBindingHandle();

    ASSERT_TRUE(connection->connect());
    const QByteArray query =
        record(FcgiGetValues, emptyValue("FCGI_MAX_CONNS") + emptyValue("FCGI_MAX_REQS") + emptyValue("FCGI_MPXS_CONNS"));
    size_t written = 0;
    // Stays false if an exception cuts the exchange short; the test then still goes on to end and
    // collect the process.
    bool answered = false;
    try {
        connection->write(query.constData(), query.size(), written, 30000);
        char header[8];
        connection->read(header, sizeof header, 30000);
        EXPECT_EQ(header[0], 1);
        EXPECT_EQ(static_cast<unsigned char>(header[1]), FcgiGetValuesResult);
        // The casts keep bytes from 0x80 up from turning negative: 0x01 and 0x2C give 300.
        const size_t length = (static_cast<unsigned char>(header[4]) << 8) | static_cast<unsigned char>(header[5]);
        const size_t padding = static_cast<unsigned char>(header[6]);
        // The padding follows the content on the stream and has to be read with it.
        QByteArray content(static_cast<qsizetype>(length + padding), '\0');
        connection->read(content.data(), content.size(), 30000);
        EXPECT_TRUE(content.contains("FCGI_MPXS_CONNS")) << content.toHex().constData();
        answered = true;
    } catch (veException* e) {
        delete e;
    }
    EXPECT_TRUE(answered);
    connection->disconnect();

    // php-cgi ends on SIGTERM.
    ::kill(pid, SIGTERM);
    int status = 0;
    // Collects the child, so that no zombie stays behind.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
}

} // namespace
