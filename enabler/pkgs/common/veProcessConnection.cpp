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
