#pragma once

#include <QString>

#include <xercesc/util/XMLEntityResolver.hpp>

// Resolves the schemas a configuration file names, to local files only.
// Anything with a URL scheme other than "file:" (or a "file:" URL naming
// another host) is refused with a veException, so the server never fetches
// from the network while it starts; so is an empty name, and a local file
// that does not exist, which Xerces would otherwise skip in silence.
// External entities and DTDs (which only a schema could still name, since a
// configuration file has no DOCTYPE) are never read. Each refusal names the
// attribute and its value, and the document and line that named it.
// Relative names are taken relative to the document that names them.
class veLocalEntityResolver : public xercesc::XMLEntityResolver
{
public:
    xercesc::InputSource* resolveEntity(xercesc::XMLResourceIdentifier* resource) override;

    // The local file that `systemId`, referenced from `baseUri`, names; false
    // when it names none.
    static bool localPath(const QString& systemId, const QString& baseUri, QString* path);
};
