#pragma once

#include "veRequestData.h"

// One web request on its way to a PHP process and back. It is executed once,
// by one thread, and then destroyed with its request data.
class veRequest
{
public:
    virtual ~veRequest() = default;

    // Serves the request and returns its HTTP status: 0 when the PHP answer
    // set none, which the web server takes as success.
    virtual int execute() = 0;
    virtual veRequestData& requestData() = 0;
};
