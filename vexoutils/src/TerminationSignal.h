#pragma once

// SIGTERM in a php-cgi whose web server keeps its FastCGI connection open:
// php-cgi ends only after one more request, or right after its current
// one, and the web server may send a request to a process about to end
// that never reads it. So the receiving side of the kept connection is shut
// as soon as SIGTERM arrives while this process waits for a request (or,
// during a request, as soon as it is over, before its end goes out): the
// web server's next request on it fails before a byte is taken and goes to
// another process. A request already sent is served, then the process
// ends.
namespace vexoutils {

// At module start-up, on the engine's thread, so that a process ending
// before its first request is covered too.
void watchTerminationSignal();
// At module shutdown: the process's handler before ours is put back.
void stopWatchingTerminationSignal();
// At the start of each request, on the engine's thread.
void terminationRequestStarted();
// After each request, before its end is sent, on the engine's thread: the
// engine replaced the process's handler during the request, and takes ours
// again for the next one from here.
void terminationRequestEnded();

// Marks this process to end after its current request, from any thread.
// Answers true when the engine's thread is between requests: the caller
// then sends it SIGTERM, which refuses further requests without cutting
// anything. During a request no signal is wanted (it would cut a sleep or
// a blocking call short): the request's end sees the mark and refuses
// further requests, and php-cgi ends once the answer is out. The mark and
// the in-request flag are sequentially consistent on both sides, so either
// this call sees the request running or the request's end sees the mark.
bool markEndAfterRequest();

} // namespace vexoutils
