/*
 * Decides at each poll whether to ask, wait or give up; while an ask is pending no other is made,
 * whichever request runs.
 */
#include "veSlowRequestWatch.h"

veSlowRequestWatch::Action veSlowRequestWatch::poll(uint64_t requestNumber, int64_t beganUs, int64_t nowUs,
                                                    int64_t timeoutUs)
{
    if (m_pending) {
        if (nowUs - m_askedAtUs < AnswerWaitUs)
            return Action::None;
        m_pending = false;
        return Action::GiveUp;
    }
    // With a time-out of 5,000,000, a request begun at 1,000,000 is asked about from 6,000,000 on;
    // m_askedFor keeps it from being asked about twice.
    if (timeoutUs <= 0 || requestNumber == 0 || requestNumber == m_askedFor || nowUs - beganUs < timeoutUs)
        return Action::None;
    m_askedFor = requestNumber;
    m_pending = true;
    // 0 is never used, so that a zeroed answer matches no ask.
    if (++m_sequence == 0)
        m_sequence = 1;
    m_askedAtUs = nowUs;
    m_elapsedAtAskUs = nowUs - beganUs;
    return Action::Ask;
}

bool veSlowRequestWatch::answer(uint32_t sequence)
{
    if (!m_pending || sequence != m_sequence)
        return false;
    m_pending = false;
    return true;
}
