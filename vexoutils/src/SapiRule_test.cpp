/*
 * Checks the name rule with a table and the descriptor probe with real descriptors. The second
 * test changes descriptor 0 of the test process itself, so it duplicates the original first and
 * restores it once the cases are done.
 */
#include "SapiRule.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

TEST(SapiRuleTest, OnlyAFastCgiPhpCgiIsServed)
{
    const struct
    {
        const char* name;
        bool listening;
        bool supported;
    } cases[] = {
        {"cgi-fcgi", true, true},
        {"cgi-fcgi", false, false}, // php-cgi as a plain CGI program
        {"cli", true, false},
        {"apache2handler", true, false},
        {"apache2handler", false, false},
        {"fpm-fcgi", true, false},
        {"", true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vexoutils::sapiSupported(c.name, c.listening), c.supported) << c.name << " " << c.listening;
}

// Descriptor 0 is swapped for a listening socket, a connected one and a
// pipe, and put back.
TEST(SapiRuleTest, StdinMustBeAListeningSocket)
{
    const int saved = dup(0);
    ASSERT_GE(saved, 0);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX; // autobind to an abstract name
    // The length covers the family field alone, which is what requests the autobind; with the full
    // size, Linux would take the zero bytes of the path as the name itself.
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(sa_family_t)), 0);
    ASSERT_EQ(listen(listener, 1), 0);

    // The connected socket answers the query with 0, while on the pipe the query itself fails;
    // both must read as not listening.
    const struct
    {
        int fd;
        bool listening;
    } cases[] = {{listener, true}, {pair[0], false}, {pipeEnds[0], false}};
    for (const auto& c : cases) {
        // dup2 closes the previous case's copy on descriptor 0, and the original descriptors stay
        // open until the cleanup.
        ASSERT_EQ(dup2(c.fd, 0), 0);
        EXPECT_EQ(vexoutils::stdinIsListeningSocket(), c.listening) << c.fd;
    }
    dup2(saved, 0);
    for (int fd : {saved, pair[0], pair[1], pipeEnds[0], pipeEnds[1], listener})
        close(fd);
}

} // namespace
