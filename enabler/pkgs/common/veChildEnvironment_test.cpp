#include "veChildEnvironment.h"

#include <gtest/gtest.h>

namespace {

// php-cgi reads PHP_FCGI_MAX_REQUESTS from its final environment with atoi;
// the enabler must count the same way, or it hands a request to a process
// that has just ended (or retires one that would have served on).
TEST(veChildEnvironmentTest, RequestLimitIsReadAsPhpReadsIt)
{
    struct Case
    {
        QList<QByteArray> environment;
        int limit;
    };
    const Case cases[] = {
        {{"PATH=/usr/bin"}, 500},
        {{"PHP_FCGI_MAX_REQUESTS=2"}, 2},
        {{"PHP_FCGI_MAX_REQUESTS= 12"}, 12},
        {{"PHP_FCGI_MAX_REQUESTS=300abc"}, 300},
        {{"PHP_FCGI_MAX_REQUESTS=many"}, 0},
        {{"PHP_FCGI_MAX_REQUESTS="}, 0},
        {{"PHP_FCGI_MAX_REQUESTS=-5"}, 0},
        {{"PHP_FCGI_MAX_REQUESTS=1000", "OTHER=1", "PHP_FCGI_MAX_REQUESTS=7"}, 7},
        {{"PHP_FCGI_MAX_REQUESTS_X=9", "php_fcgi_max_requests=9"}, 500},
    };
    for (const Case& c : cases)
        EXPECT_EQ(veChildEnvironment::requestLimit(c.environment), c.limit) << c.environment.join(' ').constData();
}

// The server-wide variable reaches the child when the pool sets none; the
// pool's own setting wins when it does.
TEST(veChildEnvironmentTest, RequestLimitFollowsTheBuiltEnvironment)
{
    const veChildEnvironment serverWide({"PHP_FCGI_MAX_REQUESTS=40", "HOME=/root"});
    EXPECT_EQ(veChildEnvironment::requestLimit(serverWide.build(nullptr, false, 1)), 40);
    const veEnvironmentList pool{{"PHP_FCGI_MAX_REQUESTS", "3"}};
    EXPECT_EQ(veChildEnvironment::requestLimit(serverWide.build(&pool, false, 1)), 3);
}

} // namespace
