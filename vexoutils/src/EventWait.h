#pragma once

#include <QString>

#include <initializer_list>

class VNamedEvent;

namespace vexoutils {

// What ended a wait for a named event and a few descriptors.
struct WaitOutcome
{
    enum Kind { EventSet, DescriptorReady, TimedOut, Failed };
    Kind kind = TimedOut;
    int index = -1;  // DescriptorReady: which descriptor, in the order given
    QString error;   // Failed: why
};

// Waits until `event` (may be null) is set or one of `descriptors` (a
// negative one is left out) turns readable or hangs up, for at most
// `timeoutMs` (negative: without limit). The event is looked at first, so
// when both happened the event wins. The event has no descriptor, so a
// descriptor's turn is noticed within 100 ms.
WaitOutcome waitForEventOrDescriptors(VNamedEvent* event, std::initializer_list<int> descriptors, int timeoutMs);

// The same wait the other way round: a descriptor's turn is noticed at once,
// the event's within 100 ms. For waits whose event may come late but whose
// descriptors (a stop asked for at the process's end) must not.
WaitOutcome waitForDescriptorsOrEvent(VNamedEvent* event, std::initializer_list<int> descriptors, int timeoutMs);

} // namespace vexoutils
