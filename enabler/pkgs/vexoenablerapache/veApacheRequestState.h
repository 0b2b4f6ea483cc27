#pragma once

#include "veRequestCompletion.h"
#include "veResponseHandler.h"

#include <cstdint>
#include <memory>

struct request_rec;

// What the Apache adapter keeps per request. It lives on the handler's
// stack: the handler outlives every use of it by the request, also in
// asynchronous mode, where it waits on `completion` until the worker is
// done with the request. The completion itself is shared, because the
// worker is still inside it when the handler wakes.
struct veApacheRequestState
{
    explicit veApacheRequestState(request_rec* request) : r(request) {}

    request_rec* r;
    // The request's deadline on the millisecond tick; it bounds every read
    // from and write to the client as well.
    uint32_t requestDeadline = 0;
    // Set once a body byte was handed to Apache.
    bool responseSent = false;
    // Set once Apache was asked whether a body is coming.
    bool bodyStarted = false;
    // Apache's input filters refused the body and answered the client
    // themselves (AP_FILTER_ERROR): nothing more may be sent.
    bool answeredByApache = false;
    veRequestOutcome outcome = veRequestOutcome::FailedBeforeOutput;
    veRequestCompletionRef completion = std::make_shared<veRequestCompletion>();
};
