#pragma once

#include "XMLErrorHandler.h"
#include "veLocalEntityResolver.h"

#include <QByteArray>

#include <memory>

#include <xercesc/util/XercesDefs.hpp>

XERCES_CPP_NAMESPACE_BEGIN
class DOMElement;
class XercesDOMParser;
XERCES_CPP_NAMESPACE_END

class veConfig;
class veProcessPoolDescriptor;
class veXMLTagNames;
class veXercesPlatform;

// Reads the enabler's XML configuration file into a veConfig. The document
// is always validated against its XML Schema, then the reader applies the
// rules the schema cannot express. Nothing is ever fetched from the
// network: schemas and entities must be local files.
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

    std::unique_ptr<veXercesPlatform> m_platform;
    std::unique_ptr<XMLErrorHandler> m_errorHandler;
    veLocalEntityResolver m_resolver;
    std::unique_ptr<veXMLTagNames> m_tags;
    std::unique_ptr<xercesc::XercesDOMParser> m_parser;
};
