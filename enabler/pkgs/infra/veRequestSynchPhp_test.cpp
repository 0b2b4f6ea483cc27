// Requests served by a real php-cgi.
#include <gtest/gtest.h>
