/*
 * Pairs one Xerces initialisation with one termination under a process-wide lock, turning
 * initialisation exceptions into error text.
 */
#include "veXercesPlatform.h"

#include "veXMLText.h"

#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLException.hpp>

#include <mutex>

namespace {
std::mutex g_platformLock;
}

veXercesPlatform::veXercesPlatform()
{
    std::lock_guard<std::mutex> guard(g_platformLock);
    try {
        xercesc::XMLPlatformUtils::Initialize();
        m_initialized = true;
    } catch (const xercesc::XMLException& e) {
        m_errorText = "Xerces-C could not be initialised: " + veXMLToBytes(e.getMessage());
    } catch (...) {
        m_errorText = "Xerces-C could not be initialised";
    }
}

veXercesPlatform::~veXercesPlatform()
{
    // A failed construction holds no initialisation, so calling Terminate() for it would take one
    // away from another live holder.
    if (!m_initialized)
        return;
    std::lock_guard<std::mutex> guard(g_platformLock);
    xercesc::XMLPlatformUtils::Terminate();
}
