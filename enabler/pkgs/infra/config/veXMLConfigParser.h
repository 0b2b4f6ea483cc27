#pragma once

#include "XMLErrorHandler.h"
#include "veLocalEntityResolver.h"

#include <QByteArray>
#include <QList>

#include <memory>

#include <xercesc/util/XercesDefs.hpp>

XERCES_CPP_NAMESPACE_BEGIN
class DOMElement;
class DOMNode;
XERCES_CPP_NAMESPACE_END

class veConfig;
class veConfigDOMParser;
class veProcessPoolDescriptor;
class veXMLTagNames;
class veXercesPlatform;

// Reads the enabler's XML configuration file into a veConfig. The document
// is always validated against its XML Schema, then the reader applies the
// rules the schema cannot express. Nothing is ever fetched from the
// network: schemas must be local files. A document with a DOCTYPE is
// refused, so no entity is ever declared, expanded or read. Every refusal
// names the file, and the line where the file gives one.
//
// While it reads, the reader hands the log verbosity and the maximum log
// size to the logger service at once; they stay set when a later step
// fails. One reader is used on one thread at a time.
class veXMLConfigParser
{
public:
    veXMLConfigParser();
    ~veXMLConfigParser();
    veXMLConfigParser(const veXMLConfigParser&) = delete;
    veXMLConfigParser& operator=(const veXMLConfigParser&) = delete;

    // Reads `configPath`. With an empty `schemaPath` the document must name
    // its schema itself (xsi:noNamespaceSchemaLocation, relative to the
    // document); otherwise `schemaPath` is used. Returns null on any
    // failure, with errorText() saying why.
    std::unique_ptr<veConfig> parse(const QByteArray& configPath, const QByteArray& schemaPath = QByteArray());

    // Why the last parse failed; empty after a successful one.
    QByteArray errorText() const;
    // Warnings of the last parse; they do not make it fail.
    QByteArray warningText() const;

private:
    void readGlobal(const xercesc::DOMElement* root, veConfig& config);
    void applyPoolRules(const xercesc::DOMElement* pool, veProcessPoolDescriptor& descriptor);
    // Throws `text` with the document and the line of `at` appended.
    [[noreturn]] void refuse(const xercesc::DOMNode* at, const QByteArray& text) const;
    // Adds `text`, with the document and the line of `at`, to the warnings.
    void warn(const xercesc::DOMNode* at, const QByteArray& text) const;
    // The first element called `name` among the descendants of `parent`, or
    // null when there is none; `section` and `elementName` name it when a
    // node of that name is no element.
    const xercesc::DOMElement* findFirst(const xercesc::DOMElement* parent, const XMLCh* name, const char* section,
                                         const char* elementName) const;
    // Every element called `name` among the descendants of `parent`, in
    // document order.
    QList<const xercesc::DOMElement*> findAll(const xercesc::DOMElement* parent, const XMLCh* name,
                                              const char* section, const char* elementName) const;

    std::unique_ptr<veXercesPlatform> m_platform;
    std::unique_ptr<XMLErrorHandler> m_errorHandler;
    veLocalEntityResolver m_resolver;
    std::unique_ptr<veXMLTagNames> m_tags;
    std::unique_ptr<veConfigDOMParser> m_parser;
    // The file being read, absolute, for refusals.
    QByteArray m_documentPath;
};
