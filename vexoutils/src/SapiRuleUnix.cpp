/*
 * Asks the kernel whether descriptor 0 is listening; a failed query, as on a pipe, counts as no.
 */
#include "SapiRule.h"

#include <sys/socket.h>

namespace vexoutils {

bool stdinIsListeningSocket()
{
    int listening = 0;
    socklen_t length = sizeof listening;
    return getsockopt(0, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening != 0;
}

} // namespace vexoutils
