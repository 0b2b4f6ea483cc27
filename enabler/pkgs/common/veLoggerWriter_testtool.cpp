// Writes numbered lines through a veThreadedLogger, as one Apache child would.
// Usage: veLoggerWriter PATH MAXSIZE WRITER LINES
#include "veThreadedLogger.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s PATH MAXSIZE WRITER LINES\n", argv[0]);
        return 2;
    }
    veThreadedLogger logger;
    logger.setMaxFileSize(std::atoll(argv[2]));
    logger.setLogFilePath(argv[1]);
    if (!logger.open())
        return 1;
    const int lines = std::atoi(argv[4]);
    for (int i = 0; i < lines; ++i)
        logger.write(QByteArray("writer ") + argv[3] + " line " + QByteArray::number(i) + " end");
    if (!logger.stopAndWait(veConcurrencyCreator::Infinite))
        return 1;
    return logger.isEnabled() ? 0 : 1;
}
