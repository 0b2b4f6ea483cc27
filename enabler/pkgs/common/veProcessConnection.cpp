#include "veProcessConnection.h"

#include "veStatusTable.h"

veProcessConnection::~veProcessConnection()
{
    veStatusTable::freeProcess(m_statusSlot);
}

void veProcessConnection::adoptStatusSlot(veStatus::ProcessSlot* slot)
{
    veStatusTable::freeProcess(m_statusSlot);
    m_statusSlot = slot;
}

bool veProcessConnection::successorDueAt(uint32_t nowMs, uint32_t leadMs)
{
    const int limit = requestLimit();
    if (limit <= 0)
        return false;
    const int served = requestsServed();
    if (!m_handedOut) {
        m_handedOut = true;
        m_firstHandOutMs = nowMs;
    }
    const int64_t left = static_cast<int64_t>(limit) - served - 1;
    if (left <= 0)
        return true;
    // Too few requests yet for their pace to mean anything.
    constexpr int MinimumServed = 16;
    if (served < MinimumServed)
        return false;
    // left requests at (elapsed / served) each end within leadMs.
    const int64_t elapsed = static_cast<uint32_t>(nowMs - m_firstHandOutMs);
    return left * elapsed <= static_cast<int64_t>(leadMs) * served;
}
