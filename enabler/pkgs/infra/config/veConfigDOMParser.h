#pragma once

#include <unordered_map>

#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/util/SecurityManager.hpp>

// The DOM parser of configuration files. A configuration file needs no
// document type, so any DOCTYPE is refused as a fatal error the moment it is
// seen, before its internal subset or external DTD is read: no entity can be
// declared, and none can be expanded or fetched. (Xerces-C has no switch that
// does this; its DOM parsers accept any DOCTYPE.) A security manager with a
// low entity expansion limit stands behind that refusal.
//
// It also remembers the line of each element's start tag, so that a setting
// the reader refuses after the parse can be reported with its line. Requires
// an initialised Xerces platform; one parse at a time.
class veConfigDOMParser : public xercesc::XercesDOMParser
{
public:
    // Entity expansions allowed in one document; with no DOCTYPE there is
    // nothing to expand, so any use at all is suspicious.
    static constexpr XMLSize_t EntityExpansionLimit = 16;

    veConfigDOMParser();

    // The line on which `node`'s start tag ends, as Xerces reports lines in
    // its own messages; 0 for a node of no element this parser built.
    XMLFileLoc lineOf(const xercesc::DOMNode* node) const;

    void startDocument() override;
    void startElement(const xercesc::XMLElementDecl& elemDecl, const unsigned int urlId, const XMLCh* const elemPrefix,
                      const xercesc::RefVectorOf<xercesc::XMLAttr>& attrList, const XMLSize_t attrCount,
                      const bool isEmpty, const bool isRoot) override;
    void doctypeDecl(const xercesc::DTDElementDecl& elemDecl, const XMLCh* const publicId,
                     const XMLCh* const systemId, const bool hasIntSubset, const bool hasExtSubset) override;

private:
    xercesc::SecurityManager m_securityManager;
    std::unordered_map<const xercesc::DOMNode*, XMLFileLoc> m_lines;
};
