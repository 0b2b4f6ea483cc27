// The extension manager's entry records, start-up, directives and shutdown.
#include "PhpEngine.h"

#include "EngineErrors.h"
#include "EngineSymbols.h"
#include "EngineExtensionList.h"
#include "EngineExtensionRecord.h"
#include "EngineVersion.h"
#include "ManagedExtensionLoader.h"
#include "ManagedExtensions.h"
#include "SystemIniScanner.h"
#include "VAssert.h"
#include "VException.h"
#include "VPhpIniParser.h"
#include "VexoExtensionManager.h"
#include "VexoExtensionManagerBuild.h"
#include "VexoExtensionManagerState.h"
#include "WarmStart.h"

#include <QFileInfo>
#include <QFile>
#include <QTextStream>

#include <cstdlib>
#include <memory>

extern "C" {
// Exported by the engine but declared by none of its headers.
extern char* php_ini_opened_path;
// The files the engine read from its scan directory after php.ini, in its
// order, each followed by ",\n" but the last, which ends with "\n"; null
// when it read none.
extern char* php_ini_scanned_files;
}

using namespace vem;

namespace {

const char* const logVerbosityDirective = "vexo_extension_manager.log_verbosity_level";
const char* const loadOrderFileDirective = "vexo_extension_manager.load_order_file";
const char* const logStreamName = ":: Vexo Extension Manager ::";

QString text(const char* latin1)
{
    return QString::fromLatin1(latin1);
}

int checkEngineApi(int apiNumber);
int checkBuildId(const char* buildId);

} // namespace

// Engine entry points, under the names the engine's loader looks up.
extern "C" {

int vexo_extension_manager_startup(zend_extension* extension);
void vexo_extension_manager_shutdown(zend_extension* extension);

static FamilySignature familySignatureRecord = {familySignature, extensionName, familySignatureVersion};

ZEND_DLEXPORT zend_extension_version_info extension_version_info = {ZEND_EXTENSION_API_NO, ZEND_EXTENSION_BUILD_ID};

ZEND_DLEXPORT constinit zend_extension zend_extension_entry =
    engineExtensionRecord({extensionName, extensionVersion, makerName, makerUrl, makerCopyright},
                          {.startup = vexo_extension_manager_startup,
                           .shutdown = vexo_extension_manager_shutdown,
                           .apiNumberCheck = checkEngineApi,
                           .buildIdCheck = checkBuildId,
                           .family = &familySignatureRecord});

// The manager is an engine extension only; loaded as a module it offers none.
ZEND_DLEXPORT zend_module_entry* get_module(void)
{
    return nullptr;
}

} // extern "C"

namespace {

// The loader asks only when the engine's API number differs from the one
// this library was compiled for, which it cannot run in.
int checkEngineApi(int apiNumber)
{
    return apiNumberAccepted(apiNumber, ZEND_EXTENSION_API_NO) ? SUCCESS : FAILURE;
}

// Asked when the build id differs in some way: a thread-safe, debug or
// other-version engine has structure layouts this library does not know.
int checkBuildId(const char* buildId)
{
    return buildId && buildIdAccepted(buildId, ZEND_EXTENSION_BUILD_ID) ? SUCCESS : FAILURE;
}

QString fetchDirectiveValue(const QString& key)
{
    const auto found = directivesHash.constFind(key);
    if (found != directivesHash.constEnd()) {
        vDebug3(logStream) << VEM_TAG("fetchDirectiveValue") << "The reserved directive" << key
                           << QStringLiteral("found with value\"") + found.value() + QLatin1Char('"') << flush;
        return found.value();
    }
    vDebug3(logStream) << VEM_TAG("fetchDirectiveValue") << "The reserved directive" << key
                       << "is not found in directivesHash" << flush;
    return QString();
}

// The files of the engine's scan directory that it read, in its order.
QStringList scannedIniFiles()
{
    QStringList files;
    if (!php_ini_scanned_files)
        return files;
    for (QString entry : QString::fromLocal8Bit(php_ini_scanned_files).split(QStringLiteral(",\n"))) {
        if (entry.endsWith(QLatin1Char('\n')))
            entry.chop(1);
        if (!entry.isEmpty())
            files << entry;
    }
    return files;
}

// The parser sees the manager's own directives and every line that loads an
// extension, engine extensions included. The engine's configuration is
// php.ini and the files of its scan directory (where a distribution's tools
// enable a module's INI file, /etc/php/8.2/<SAPI>/conf.d on Debian), read in
// the engine's order; then the system's INI file or scan directory.
std::unique_ptr<VPhpIniParser> initIniParser()
{
    const char* opened = php_ini_opened_path;
    if (!opened || !*opened)
        throw VException(QStringLiteral("php.ini not found (path: %1)").arg(QString::fromLocal8Bit(opened ? opened : "")));
    auto parser = std::make_unique<VPhpIniParser>(
        QStringList{QStringLiteral("vexo"), QStringLiteral("extension"), QStringLiteral("zend_extension")});
    parser->addFile(QString::fromLocal8Bit(opened));
    for (const QString& file : scannedIniFiles()) {
        try {
            parser->addFile(file);
        } catch (const VException& e) {
            vDebugWarning(logStream) << VEM_TAG("initIniParser") << "Scanned INI file problem: " << e.what()
                                     << ". Will continue without it." << flush;
        }
    }

    const QString confDir = QStringLiteral("vexo.conf_dir");
    if (parser->contains(QStringLiteral("vexo.ini_scandir"))) {
        if (parser->contains(confDir)) {
            try {
                parser->addDirectory(parser->stringValue(confDir) + QLatin1Char('/')
                                     + parser->stringValue(QStringLiteral("vexo.ini_scandir")));
            } catch (const VException& e) {
                vDebugWarning(logStream) << VEM_TAG("initIniParser") << "Scandir problem: " << e.what()
                                         << ". Will continue to work with php.ini and default values." << flush;
            }
        } else {
            vDebugWarning(logStream) << VEM_TAG("initIniParser") << "vexo.ini_scandir" << "was specified, but "
                                     << "vexo.conf_dir"
                                     << "was not: can't locate the scandir. Will continue to work with php.ini and "
                                        "default values."
                                     << flush;
        }
    } else if (parser->contains(QStringLiteral("vexo.ini_file"))) {
        if (parser->contains(confDir)) {
            try {
                parser->addFile(parser->stringValue(confDir) + QLatin1Char('/')
                                + parser->stringValue(QStringLiteral("vexo.ini_file")));
            } catch (const VException& e) {
                vDebugWarning(logStream) << VEM_TAG("initIniParser") << "INI file problem: " << e.what()
                                         << ". Will continue to work with php.ini and default values." << flush;
            }
        } else {
            vDebugWarning(logStream) << VEM_TAG("initIniParser") << "vexo.ini_file" << " was specified, but "
                                     << "vexo.conf_dir"
                                     << "was not: can't locate the ini file. Will continue to work with php.ini and "
                                        "default values."
                                     << flush;
        }
    } else {
        vDebugNotice(logStream) << VEM_TAG("initIniParser") << "Neither" << "vexo.ini_scandir" << ", nor"
                                << "vexo.ini_file" << "were specified: won't parse any configuration (INI) files"
                                << flush;
    }
    return parser;
}

// The load order file's ids, one per line; empty (with a WARNING) when the
// file cannot be used, so that extensions load in declaration order.
QStringList get_extensions_specified_order(const QString& path)
{
    QStringList ids;
    try {
        const QFileInfo info(path);
        if (!info.exists())
            throw VException("the load order file does not exist");
        if (!info.isFile())
            throw VException("the load order file is neither regular file nor symlink");
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
            throw VException("can't open load order file");
        QTextStream stream(&file);
        while (!stream.atEnd()) {
            const QString line = stream.readLine().trimmed();
            if (line.startsWith(QLatin1Char(';')) || line.startsWith(QLatin1Char('#')))
                continue;
            ids << line;
        }
    } catch (const VException& e) {
        vDebugWarning(logStream) << VEM_TAG("get_extensions_specified_order")
                                 << QStringLiteral("problem with load order file \"") + path + QStringLiteral("\" :") << e.what()
                                 << ", will load by order of declarations in INI files" << flush;
        ids.clear();
    }
    return ids;
}

void openLog()
{
    const std::optional<std::string> path = systemPath("vem.log", LogDir);
    logStream = path ? VDebug::registerStream(logStreamName, path->c_str()) : VDebug::STDERR;
    VDebug::setDebugLevel(logStream, VDebug::WARNING);
}

void refuseSecondCopy(zend_extension* extension)
{
    for (zend_llist_element* element = zend_extensions.head; element; element = element->next) {
        auto* other = reinterpret_cast<zend_extension*>(element->data);
        if (other != extension && other->name && extension->name && std::strcmp(other->name, extension->name) == 0)
            throw VException(QStringLiteral("Extension \"%1\" is already loaded, will not load twice")
                                 .arg(QString::fromLocal8Bit(extension->name)));
    }
}

void applyVerbosity()
{
    const QString value = fetchDirectiveValue(text(logVerbosityDirective));
    try {
        bool ok = false;
        const int level = value.toInt(&ok, 10);
        if (!ok)
            throw VException(QStringLiteral("Illegal debug level: %1").arg(value));
        VDebug::setDebugLevel(logStream, level);
    } catch (const VException& e) {
        vDebugError(logStream) << VEM_TAG("vexo_extension_manager_startup")
                               << "Error in log infrastructure initialization, setting the verbosity level to 1 "
                                  "[VWARNING] ( message:"
                               << e.what() << ")" << flush;
        VDebug::setDebugLevel(logStream, VDebug::WARNING);
    }
}

QStringList loadOrder(const VPhpIniParser& parser)
{
    const QString file = fetchDirectiveValue(text(loadOrderFileDirective));
    if (file.isNull()) {
        vDebugWarning(logStream) << VEM_TAG("vexo_extension_manager_startup") << "problem with load order file :"
                                 << loadOrderFileDirective
                                 << "not specified, will load by order of declarations in INI files" << flush;
        return {};
    }
    if (parser.contains(QStringLiteral("vexo.conf_dir")))
        return get_extensions_specified_order(parser.stringValue(QStringLiteral("vexo.conf_dir")) + QLatin1Char('/')
                                              + file);
    vDebugNotice(logStream) << VEM_TAG("vexo_extension_manager_startup") << loadOrderFileDirective
                            << "was specified, but" << "vexo.conf_dir" << "was not: can't locate the order file"
                            << flush;
    return {};
}

// Tells every engine extension with a message handler that the manager has
// finished. Called one by one: the engine's own dispatcher hands garbage
// to every handler after the first.
void announceStarted()
{
    for (zend_llist_element* element = zend_extensions.head; element; element = element->next) {
        auto* other = reinterpret_cast<zend_extension*>(element->data);
        if (other->message_handler)
            other->message_handler(256, nullptr);
    }
}

// One extension's failure, whatever its kind, stays its own.
void loadAndStartOne(ExtensionDescriptor& descriptor, const VPhpIniParser& parser, EngineExtensionList& engineList)
{
    try {
        loadAndStart(descriptor, parser, engineList);
    } catch (const std::exception& e) {
        const QString message = QStringLiteral("Will not load extension '%1': %2")
                                    .arg(descriptor.extensionId(), QString::fromLocal8Bit(e.what()));
        descriptor.setLoadFailure(message);
        vDebugWarning(logStream) << VEM_TAG("vexo_extension_manager_startup") << message << flush;
    }
}

int startup(zend_extension* extension)
{
    noteEngineThread();
    // The engine's walk over its engine extensions has fetched the element
    // after the manager already: when there is none, nothing starts after
    // the manager.
    noteWarmStart(!zend_extensions.tail || reinterpret_cast<zend_extension*>(zend_extensions.tail->data) == extension);
    versionDirectory = bindEngine(ZEND_EXTENSION_API_NO, processSymbolLookup());
    openLog();
    if (this_extension)
        vAssertFailed(__FILE__, __LINE__, "(this_extension == 0)", "Attempted to start the extension more then once",
                      logStream);
    try {
        refuseSecondCopy(extension);
        this_extension = extension;
        version_info_mutex = new VMutex;
        version_info = new QByteArray;

        std::unique_ptr<VPhpIniParser> parser = initIniParser();

        directivesHash.clear();
        directivesHash.insert(text(logVerbosityDirective), QStringLiteral("1"));
        directivesHash.insert(text(loadOrderFileDirective), QString());
        for (auto it = directivesHash.begin(); it != directivesHash.end(); ++it) {
            const QString value = vem::fetchDirectiveValue(*parser, it.key());
            if (!value.isNull())
                it.value() = value;
        }

        applyVerbosity();
        const QStringList order = loadOrder(*parser);

        if (extensions_db)
            vAssertFailed(__FILE__, __LINE__, "(extensions_db == 0)", nullptr, logStream);
        extensions_db = new VexoExtensionsDB(order);

        init_extensions_directives(directivesHash.keys(), *parser, *extensions_db);
        EngineExtensionList engineList(zend_extensions, extension);
        for (ExtensionDescriptor* descriptor : extensions_db->descriptorsInOrder())
            loadAndStartOne(*descriptor, *parser, engineList);

        parser.reset();
        rebuildStatusText();
    } catch (const VException& e) {
        vDebugError(logStream) << VEM_TAG("vexo_extension_manager_startup")
                               << "Error while starting VexoExtensionManager:" << e.what() << flush;
        return FAILURE;
    }
    announceStarted();
    armWarmStart();
    return SUCCESS;
}

void shutdown()
{
    try {
        delete extensions_db;
        extensions_db = nullptr;
        delete version_info;
        version_info = nullptr;
        delete version_info_mutex;
        version_info_mutex = nullptr;
        if (this_extension && this_extension->author == author_copy) {
            std::free(author_copy);
            author_copy = nullptr;
            this_extension->author = nullptr;
        }
    } catch (const VException& e) {
        vDebugError(logStream) << VEM_TAG("vexo_extension_manager_shutdown")
                               << "Unexpected exception on VexoExtensionManager shutdown:" << e.what() << flush;
    }
    VDebug::unregisterStream(logStream);
    logStream = VDebug::STDERR;
}

} // namespace

extern "C" {

int vexo_extension_manager_startup(zend_extension* extension)
{
    try {
        return startup(extension);
    } catch (...) {
        // Anything else (an allocation failure, say) must not cross into C.
        vem::reportToUser(std::string(extensionName) + ": unexpected failure during start-up");
        return FAILURE;
    }
}

void vexo_extension_manager_shutdown(zend_extension*)
{
    try {
        shutdown();
    } catch (...) {
    }
}

} // extern "C"
