#pragma once

#include <cstdint>

// When to ask one PHP process for its stack, and which answer belongs to
// the ask. Plain decisions on times given by the caller (microseconds of
// one steady clock), used by the one thread that watches the process.
//
// A request is asked about once, when it has run for the time-out; the ask
// is numbered, and only the answer with that number is taken. An ask left
// unanswered for AnswerWaitUs is given up (its entry is written without a
// stack); an answer that comes later is stale and dropped.
class veSlowRequestWatch
{
public:
    static constexpr int64_t AnswerWaitUs = 2'000'000;

    enum class Action {
        None,
        Ask,    // send a stack request numbered sequence()
        GiveUp, // the pending ask had no answer in time
    };

    // `requestNumber` 0: no request runs. `timeoutUs` 0: the pool logs no
    // slow requests.
    Action poll(uint64_t requestNumber, int64_t beganUs, int64_t nowUs, int64_t timeoutUs);
    // True when `sequence` answers the pending ask, which is then closed.
    bool answer(uint32_t sequence);
    // Closes the pending ask without an answer (it could not be sent).
    void abandon() { m_pending = false; }

    bool isPending() const { return m_pending; }
    uint32_t sequence() const { return m_sequence; }
    // The request last asked about, and how long it had run then.
    uint64_t askedRequest() const { return m_askedFor; }
    int64_t elapsedAtAskUs() const { return m_elapsedAtAskUs; }

private:
    uint64_t m_askedFor = 0;
    bool m_pending = false;
    uint32_t m_sequence = 0;
    int64_t m_askedAtUs = 0;
    int64_t m_elapsedAtAskUs = 0;
};
