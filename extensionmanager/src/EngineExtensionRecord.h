#pragma once

#include "PhpEngine.h"
#include "VexoExtensionManagerBuild.h"

// The entry record an engine extension exports as `zend_extension_entry`,
// built from what it tells about itself and the few handlers it has; every
// other handler stays null. Constant, so that the record is in place before
// the loader looks it up.
namespace vem {

struct EngineExtensionIdentity
{
    const char* name = nullptr;
    const char* version = nullptr;
    const char* author = nullptr;
    const char* url = nullptr;
    const char* copyright = nullptr;
};

struct EngineExtensionHandlers
{
    startup_func_t startup = nullptr;
    shutdown_func_t shutdown = nullptr;
    // Asked only by an engine whose API number differs from the one the
    // extension was compiled for; null refuses every other number.
    int (*apiNumberCheck)(int apiNumber) = nullptr;
    // Asked by the engine with its build id; null accepts only the build
    // the extension was compiled for.
    int (*buildIdCheck)(const char* buildId) = nullptr;
    // The system's mark, found by its siblings in the last reserved
    // pointer; null for a record that is not one of the family.
    const FamilySignature* family = nullptr;
};

constexpr zend_extension engineExtensionRecord(const EngineExtensionIdentity& identity,
                                               const EngineExtensionHandlers& handlers)
{
    zend_extension record{};
    record.name = identity.name;
    record.version = identity.version;
    record.author = identity.author;
    record.URL = identity.url;
    record.copyright = identity.copyright;
    record.startup = handlers.startup;
    record.shutdown = handlers.shutdown;
    record.api_no_check = handlers.apiNumberCheck;
    record.build_id_check = handlers.buildIdCheck;
    // The engine never writes through it.
    record.reserved8 = const_cast<FamilySignature*>(handlers.family);
    record.handle = nullptr;  // set by the loader
    record.resource_number = -1;
    return record;
}

} // namespace vem
