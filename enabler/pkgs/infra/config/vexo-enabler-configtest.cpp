// vexo-enabler-configtest FILE
//
// Checks an enabler configuration file the way the server reads it at
// start-up: prints "Syntax OK" and exits 0 (after the reader's warnings, on
// standard error, when it has any), or prints the reader's error text and
// exits 1.

#include "veConfig.h"
#include "veLoggerService.h"
#include "veXMLConfigParser.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc != 2 || argv[1][0] == '\0' || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        std::fprintf(stderr, "usage: %s FILE\nChecks an enabler configuration file; prints \"Syntax OK\" or "
                             "the reason the server would refuse it.\n",
                     argc > 0 ? argv[0] : "vexo-enabler-configtest");
        return 2;
    }

    int status = 1;
    {
        veXMLConfigParser parser;
        if (parser.parse(argv[1])) {
            const QByteArray warnings = parser.warningText();
            if (!warnings.isEmpty())
                std::fprintf(stderr, "%s\n", warnings.constData());
            std::printf("Syntax OK\n");
            status = 0;
        } else {
            const QByteArray text = parser.errorText();
            std::fprintf(stderr, "%s\n", text.isEmpty() ? "Unknown Exception" : text.constData());
        }
    }
    veLoggerService::destroyInstance();
    return status;
}
