#include "veConfigDOMParser.h"

#include "veException.h"
#include "veXMLText.h"

#include <QString>

#include <xercesc/internal/XMLScanner.hpp>
#include <xercesc/sax/ErrorHandler.hpp>
#include <xercesc/sax/Locator.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/PlatformUtils.hpp>

veConfigDOMParser::veConfigDOMParser()
    : xercesc::XercesDOMParser(nullptr, xercesc::XMLPlatformUtils::fgMemoryManager, nullptr)
{
    m_securityManager.setEntityExpansionLimit(EntityExpansionLimit);
    setSecurityManager(&m_securityManager);
}

XMLFileLoc veConfigDOMParser::lineOf(const xercesc::DOMNode* node) const
{
    const auto found = m_lines.find(node);
    return found == m_lines.end() ? 0 : found->second;
}

void veConfigDOMParser::startDocument()
{
    // The nodes of an earlier document are gone with its pool.
    m_lines.clear();
    xercesc::XercesDOMParser::startDocument();
}

void veConfigDOMParser::startElement(const xercesc::XMLElementDecl& elemDecl, const unsigned int urlId,
                                     const XMLCh* const elemPrefix,
                                     const xercesc::RefVectorOf<xercesc::XMLAttr>& attrList,
                                     const XMLSize_t attrCount, const bool isEmpty, const bool isRoot)
{
    xercesc::XercesDOMParser::startElement(elemDecl, urlId, elemPrefix, attrList, attrCount, isEmpty, isRoot);
    // The element just built is the current node, whether or not it was
    // closed at once (an empty element).
    if (const xercesc::Locator* locator = getScanner()->getLocator())
        m_lines[getCurrentNode()] = locator->getLineNumber();
}

void veConfigDOMParser::doctypeDecl(const xercesc::DTDElementDecl&, const XMLCh* const, const XMLCh* const,
                                    const bool, const bool)
{
    // Reported like the scanner's own fatal errors, with the position just
    // past the declaration's name and identifiers.
    static const QString message =
        QStringLiteral("a DOCTYPE is not allowed: a configuration file may declare no document type and no entities");
    const veXMLString text(message);
    const xercesc::Locator* locator = getScanner()->getLocator();
    if (locator && getErrorHandler()) {
        const xercesc::SAXParseException refusal(text.data(), *locator, getMemoryManager());
        getErrorHandler()->fatalError(refusal);
    }
    // Reached only without an error handler that ends the parse.
    throw veException(message.toUtf8());
}
