/*
 * Turns one XML configuration file into a veConfig: parse() sets up Xerces, has the document
 * validated against its schema, then walks the DOM and copies attribute texts into the result.
 * Global settings come first, then the default pool, then each server pool as a copy of the
 * default with its own settings laid over it, so the inheritance rests on this order. Refusals
 * travel as exceptions to the handlers at the end of parse(), which keep their text for
 * errorText() and return null. DOM pointers are valid only until parse() resets the document pool.
 */
#include "veXMLConfigParser.h"

#include "veAsyncSettings.h"
#include "veConfig.h"
#include "veConfigDOMParser.h"
#include "veConfigNumbers.h"
#include "veException.h"
#include "veLogger.h"
#include "veLoggerService.h"
#include "veProcessPoolDescriptorImpl.h"
#include "veXMLTagNames.h"
#include "veXMLText.h"
#include "veXercesPlatform.h"

#include <QDir>
#include <QFileInfo>

#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/LocalFileInputSource.hpp>
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLException.hpp>

using xercesc::DOMElement;
using xercesc::DOMNode;
using xercesc::DOMNodeList;

namespace {

constexpr int MinVerbosity = 0;
constexpr int MaxVerbosity = 3;
// The longest time-out whose milliseconds fit a signed 32-bit tick difference.
constexpr std::uint32_t MaxTimeoutSeconds = 2147483;
const char MaxRequestsVariable[] = "PHP_FCGI_MAX_REQUESTS";

// For failures with no place inside the document, such as a missing file: the text reaches
// errorText() as it is. Once there is an element to point at, refuse() is used instead, which adds
// the file and the line.
[[noreturn]] void fail(const QByteArray& text)
{
    throw veException(text);
}

QByteArray quoted(const QByteArray& text)
{
    return "\"" + text + "\"";
}

// One wording for a missing and for a mistyped element: "log file" and "LogFile" give "error
// parsing log file settings- can't get root element LogFile".
QByteArray cantGetRootElement(const char* section, const char* element)
{
    return QByteArray("error parsing ") + section + " settings- can't get root element " + element;
}

QByteArray attribute(const DOMElement* element, const XMLCh* name)
{
    // The DOM returns an empty string for an attribute that is not there. An absent attribute and
    // an empty one therefore look the same to the callers, which take both as "not set".
    return veXMLToBytes(element->getAttribute(name));
}

// `message` with its %1 filled in when `path` has no absolute form; empty
// when it has one.
QByteArray invalidPath(const QByteArray& path, const char* message)
{
    const QString absolute = QDir::toNativeSeparators(QFileInfo(QString::fromUtf8(path)).absoluteFilePath());
    if (!absolute.isEmpty())
        return QByteArray();
    return QByteArray(message).replace("%1", absolute.toUtf8());
}

} // namespace

void veXMLConfigParser::refuse(const DOMNode* at, const QByteArray& text) const
{
    QByteArray where = " (in \"" + m_documentPath + "\"";
    if (const XMLFileLoc line = m_parser->lineOf(at))
        where += " on line " + QByteArray::number(static_cast<qulonglong>(line));
    throw veException(text + where + ")");
}

// Builds the place as refuse() does but returns, so the caller goes on reading and parse() can
// still succeed.
void veXMLConfigParser::warn(const DOMNode* at, const QByteArray& text) const
{
    QByteArray where = " (in \"" + m_documentPath + "\"";
    if (const XMLFileLoc line = m_parser->lineOf(at))
        where += " on line " + QByteArray::number(static_cast<qulonglong>(line));
    m_errorHandler->appendWarning("warning: " + text + where + ")");
}

const DOMElement* veXMLConfigParser::findFirst(const DOMElement* parent, const XMLCh* name, const char* section,
                                               const char* elementName) const
{
    // This looks through all descendants, not just direct children. Callers therefore start from
    // the narrowest element: "Enabled" is looked up below Statistics or below SharedHosting, never
    // from the root, where one could be taken for the other. The list belongs to the document and
    // is not freed here.
    const DOMNodeList* nodes = parent->getElementsByTagName(name);
    // A missing element is no error at this level: null lets each caller decide whether to refuse,
    // as for LogFile, or to keep what is already set, as for Timeouts.
    if (!nodes || nodes->getLength() == 0)
        return nullptr;
    const DOMNode* node = nodes->item(0);
    if (!node || node->getNodeType() != DOMNode::ELEMENT_NODE)
        refuse(parent, cantGetRootElement(section, elementName));
    return static_cast<const DOMElement*>(node);
}

QList<const DOMElement*> veXMLConfigParser::findAll(const DOMElement* parent, const XMLCh* name, const char* section,
                                                    const char* elementName) const
{
    QList<const DOMElement*> elements;
    const DOMNodeList* nodes = parent->getElementsByTagName(name);
    // No match gives an empty list, so a document without server pools simply skips the loop in
    // parse().
    const XMLSize_t count = nodes ? nodes->getLength() : 0;
    for (XMLSize_t i = 0; i < count; ++i) {
        const DOMNode* node = nodes->item(i);
        if (!node || node->getNodeType() != DOMNode::ELEMENT_NODE)
            refuse(parent, cantGetRootElement(section, elementName));
        elements.append(static_cast<const DOMElement*>(node));
    }
    return elements;
}

veXMLConfigParser::veXMLConfigParser()
    : m_platform(std::make_unique<veXercesPlatform>()),
      m_errorHandler(std::make_unique<XMLErrorHandler>())
{
    // Without a running Xerces neither the tag names nor the parser are made and both pointers
    // stay null. parse() and errorText() test the platform first for that reason.
    if (!m_platform->isInitialized())
        return;
    m_tags = std::make_unique<veXMLTagNames>();
    m_parser = std::make_unique<veConfigDOMParser>();
}

veXMLConfigParser::~veXMLConfigParser()
{
    // Everything made from Xerces goes before the platform is released.
    m_tags.reset();
    m_parser.reset();
    m_errorHandler.reset();
    m_platform.reset();
}

QByteArray veXMLConfigParser::errorText() const
{
    // When the platform did not start, parse() returns before it reports anything to the handler,
    // so the reason has to come from the platform.
    if (!m_platform->isInitialized())
        return m_platform->errorText();
    return m_errorHandler->errorText();
}

QByteArray veXMLConfigParser::warningText() const
{
    return m_errorHandler->warningText();
}

std::unique_ptr<veConfig> veXMLConfigParser::parse(const QByteArray& configPath, const QByteArray& schemaPath)
{
    // m_parser and m_tags are null in this case and must not be touched.
    if (!m_platform->isInitialized())
        return nullptr;

    // Filled step by step below. When a later step throws, it is freed on return and the caller
    // gets null, never a partly read configuration.
    std::unique_ptr<veConfig> config;
    std::unique_ptr<veProcessPoolDescriptorImpl> defaultPool;
    try {
        // A fresh handler, so nothing of an earlier parse remains.
        auto handler = std::make_unique<XMLErrorHandler>();
        // The parser is switched to the new handler before the assignment below destroys the old
        // one; the other way round it would hold a dangling pointer for a moment.
        m_parser->setErrorHandler(handler.get());
        m_errorHandler = std::move(handler);

        m_parser->setDoSchema(true);
        m_parser->setDoNamespaces(true);
        // A configuration file has no DOCTYPE (the parser refuses one), so
        // there is never a DTD to load.
        m_parser->setLoadExternalDTD(false);
        // Validates even a document that names no schema. Its root element then has no declaration
        // and is reported, instead of the file passing unchecked.
        m_parser->setValidationScheme(xercesc::XercesDOMParser::Val_Always);
        m_parser->setValidationSchemaFullChecking(true);
        m_parser->setValidateAnnotations(true);
        // Schemas come through the local-only resolver, never through
        // Xerces' own network access.
        m_parser->setXMLEntityResolver(&m_resolver);
        // With this set, Xerces does not open an entity by itself when the resolver supplies none.
        m_parser->setDisableDefaultEntityResolution(true);
        // The parser is reused, so a schema location given to an earlier parse is cleared first.
        // The cast is needed because the setter is overloaded for XMLCh and char strings, and a
        // bare nullptr would be ambiguous.
        m_parser->setExternalNoNamespaceSchemaLocation(static_cast<const XMLCh*>(nullptr));
        if (!schemaPath.isEmpty()) {
            const QFileInfo schema(QString::fromUtf8(schemaPath));
            // Tested here so that a wrong schema path is reported as such, and before the
            // configuration file is looked at: with both missing, the schema is the one named.
            if (!schema.exists())
                fail("schema file " + quoted(schemaPath) + " doesn't exists");
            // Made absolute, so that a relative path is taken from the working directory of the
            // process and not from the directory of the document.
            const veXMLString location(schema.absoluteFilePath());
            m_parser->setExternalNoNamespaceSchemaLocation(location.data());
        }

        const QFileInfo file(QString::fromUtf8(configPath));
        if (!file.exists())
            fail("xml file " + quoted(configPath) + " doesn't exists");
        // A directory passes the exists() test above, so it needs a test of its own.
        if (file.isDir())
            fail("xml file " + quoted(configPath) + " is a directory");

        // Set before parsing starts, because refuse() and warn() put it into their texts.
        m_documentPath = file.absoluteFilePath().toUtf8();
        {
            // Named as a local file, so that even a path that looks like a
            // URL is never fetched.
            const veXMLString path(file.absoluteFilePath());
            xercesc::LocalFileInputSource source(path.data());
            // The code below does not ask the handler whether errors were reported, so a document
            // that breaks the schema has to leave this call as an exception to be refused.
            m_parser->parse(source);
        }

        // The document stays owned by the parser. Its elements are only borrowed until
        // resetDocumentPool().
        const xercesc::DOMDocument* document = m_parser->getDocument();
        if (!document)
            fail("error parsing xml document " + quoted(configPath) + " - can't get main document");
        const DOMElement* root = document->getDocumentElement();
        if (!root)
            fail("error parsing xml document " + quoted(configPath) + " - can't get root element");

        config = std::make_unique<veConfig>();
        readGlobal(root, *config);
        // Has to wait until readGlobal() has stored both paths and has to come before the pools,
        // which fall back on this value. For example "logs/enabler.log" gives
        // "logs/enabler-slow.log", while an empty log path leaves the slow log path empty too.
        if (config->slowlogFilePath().isEmpty())
            config->setSlowlogFilePath(veConfig::defaultSlowlogPath(config->logFilePath()));

        const DOMElement* defaultElement = findFirst(root, m_tags->elemDefaultPool, "default pool", "DefaultPool");
        if (!defaultElement)
            refuse(root, cantGetRootElement("default pool", "DefaultPool"));
        defaultPool = std::make_unique<veProcessPoolDescriptorImpl>();
        // The default pool must be complete before the loop copies it; a value set on it later
        // would not reach the server pools. It serves as a template and is not added to the
        // configuration.
        applyPoolRules(defaultElement, *defaultPool);

        for (const DOMElement* element : findAll(root, m_tags->elemServerPool, "server pool", "ServerPool")) {
            // Starts as a full copy of the default pool. applyPoolRules() then overwrites just
            // what the ServerPool element states.
            auto pool = std::make_unique<veProcessPoolDescriptorImpl>(*defaultPool);
            applyPoolRules(element, *pool);
            // Last choice in the order: the pool's own file, then the one of the default pool,
            // then the global one.
            if (pool->slowlogFile().isEmpty())
                pool->setSlowlogFile(config->slowlogFilePath());
            // Compared after inheritance, since one value may come from the default pool and the
            // other from this element. 30 against 30 already warns; a slowlogTimeout of 0 is left
            // out of the comparison.
            if (pool->slowlogTimeout() > 0 && pool->slowlogTimeout() >= pool->requestTimeout())
                warn(element, "slowlogTimeout " + QByteArray::number(pool->slowlogTimeout())
                                  + " of the pool " + quoted(pool->mimeType())
                                  + " is not below its requestTimeout " + QByteArray::number(pool->requestTimeout())
                                  + ": its requests end before any is logged as slow");
            // Tested before the pool is added, so the first pool of a MIME type is never replaced
            // by a second one. While refuse() unwinds, the unique_ptr still owns the rejected pool
            // and frees it.
            if (config->poolDescriptor(pool->mimeType()))
                refuse(element, "error parsing server pool settings - descriptor with this mime-type "
                                    + quoted(pool->mimeType()) + " already declared");
            // release() gives up ownership here, so the configuration has to take it over.
            config->addPoolDescriptor(pool.release());
        }

        // Frees the DOM, which is no longer needed once the settings are in the configuration.
        // Failures reach the same call after the handlers below.
        m_parser->resetDocumentPool();
        return config;
    } catch (const xercesc::XMLException& e) {
        m_errorHandler->appendError(veXMLToBytes(e.getMessage()));
    } catch (const xercesc::DOMException& e) {
        m_errorHandler->appendError(veXMLToBytes(e.getMessage()));
    } catch (const veException& e) {
        m_errorHandler->appendError(e.getMessage());
    } catch (const xercesc::OutOfMemoryException&) {
        m_errorHandler->appendError("Out of memory while reading the configuration");
    } catch (...) {
        m_errorHandler->appendError("Unknown Exception");
    }
    // The message texts are already built at this point, so the elements they refer to may go.
    m_parser->resetDocumentPool();
    return nullptr;
}

void veXMLConfigParser::readGlobal(const DOMElement* root, veConfig& config)
{
    const veXMLTagNames& tags = *m_tags;
    const DOMElement* global = findFirst(root, tags.elemGlobal, "global", "Global");
    // Global is optional: without it the configuration keeps its defaults and the logger service
    // is not touched.
    if (!global)
        return;

    const QByteArray maxBodyText = attribute(global, tags.attrMaxBodyWithoutLengthKB);
    if (!maxBodyText.isEmpty()) {
        // The value may be hexadecimal: "0x400" is 1024 KiB, stored as 1048576 bytes. The cast to
        // 64 bits comes before the shift, so even 4294967295 KiB does not wrap.
        const veUnsignedValue kib = veStrtoul(maxBodyText);
        if (kib.overflow || kib.value == 0)
            refuse(global, "error parsing global settings - maxBodyWithoutLengthKB must be 1 to 4294967295 KiB, found "
                 + quoted(maxBodyText));
        config.setMaxBodyWithoutLength(static_cast<quint64>(kib.value) << 10);
    }

    // Once Global is present, LogFile is mandatory, although its path may be left empty.
    const DOMElement* logFile = findFirst(global, tags.elemLogFile, "log file", "LogFile");
    if (!logFile)
        refuse(global, cantGetRootElement("log file", "LogFile"));

    const QByteArray path = attribute(logFile, tags.attrPath);
    if (!path.isEmpty()) {
        const QByteArray invalid = invalidPath(path, "error parsing log file settings - log path \"%1\" is invalid");
        if (!invalid.isEmpty())
            refuse(logFile, invalid);
        // Stored as written, relative or not; the absolute form serves just for the check.
        config.setLogFilePath(path);
    }

    const QByteArray slowlog = attribute(global, tags.attrSlowlogFile);
    if (!slowlog.isEmpty()) {
        const QByteArray invalid =
            invalidPath(slowlog, "error parsing global settings - slowlogFile \"%1\" is invalid");
        if (!invalid.isEmpty())
            refuse(global, invalid);
        config.setSlowlogFilePath(slowlog);
    }

    const QByteArray verbosityText = attribute(logFile, tags.attrVerbosity);
    if (!verbosityText.isEmpty()) {
        // Reads leading decimal digits: "3x" is 3, and a text without digits is 0, which is in
        // range and accepted. The range is tested before the logger is changed, so a refused level
        // leaves it as it was.
        const int verbosity = veAtoi(verbosityText);
        if (verbosity < MinVerbosity || verbosity > MaxVerbosity)
            refuse(logFile, "error parsing log settings - log level is unknown, please choose a number between "
                                + QByteArray::number(MinVerbosity) + " and " + QByteArray::number(MaxVerbosity)
                                + " including");
        veLoggerService::instance().setVerbosity(verbosity);
    }

    const QByteArray maxSizeText = attribute(logFile, tags.attrMaxFileSizeKB);
    if (!maxSizeText.isEmpty()) {
        // In 64 bits: any 32-bit count of KiB fits, where a 32-bit product
        // would wrap to 0 or turn negative.
        const veUnsignedValue kib = veStrtoul(maxSizeText);
        qint64 bytes = static_cast<qint64>(kib.value) << 10;
        // Unlike the other limits, an unusable size does not refuse the file: "0" and
        // "0x100000000" are logged as a warning and replaced by the default.
        if (kib.overflow || bytes == 0) {
            VE_LOG(VE_LOG_WARNING, "The maximum log file size maxFileSizeKB=\"%s\" is not usable; using the default "
                   "of %lld bytes", maxSizeText.constData(), static_cast<long long>(veLogger::DefaultMaxFileSize));
            bytes = veLogger::DefaultMaxFileSize;
        }
        veLoggerService::instance().setMaxFileSize(bytes);
    }

    if (const DOMElement* workingMode = findFirst(global, tags.elemWorkingMode, "asynchronous", "WorkingMode")) {
        if (const DOMElement* async = findFirst(workingMode, tags.elemAsynchronous, "asynchronous", "Asynchronous")) {
            const QByteArray threads = attribute(async, tags.attrWorkerThreadsNum);
            // Without a thread count no settings object is made, so an Asynchronous element alone
            // does not switch the mode on. The raw pointer is handed over to the configuration.
            if (!threads.isEmpty())
                config.setAsyncSettings(new veAsyncSettings(veAtoi(threads)));
        }
    }

    if (const DOMElement* statistics = findFirst(global, tags.elemStatistics, "statistics", "Statistics")) {
        if (const DOMElement* enabled = findFirst(statistics, tags.elemEnabled, "statistics", "Enabled")) {
            const QByteArray outputPath = attribute(enabled, tags.attrOutputPath);
            if (!outputPath.isEmpty()) {
                const QByteArray invalid =
                    invalidPath(outputPath, "error parsing statistics settings- output path \"%1\" is invalid");
                if (!invalid.isEmpty())
                    refuse(enabled, invalid);
                config.setStatisticsOutputPath(outputPath);
            }
            // Read whether or not an output path is given. When absent, the default interval of
            // the configuration stays.
            const QByteArray interval = attribute(enabled, tags.attrSampleIntervalSecs);
            if (!interval.isEmpty())
                config.setStatisticsSampleInterval(veStrtoul(interval).value);
        }
    }
}

// Runs once for the default pool and once for each server pool. A setter is called only for a
// non-empty attribute, so what is left out keeps the inherited value, and an empty attribute
// cannot blank it.
void veXMLConfigParser::applyPoolRules(const DOMElement* pool, veProcessPoolDescriptor& descriptor)
{
    const veXMLTagNames& tags = *m_tags;

    QByteArray value = attribute(pool, tags.attrCommandLine);
    if (!value.isEmpty())
        descriptor.setCommandLine(value);
    value = attribute(pool, tags.attrMimeType);
    if (!value.isEmpty())
        descriptor.setMimeType(value);
    value = attribute(pool, tags.attrImpersonation);
    // Any text but "true" counts as false, and so also turns off an inherited true. warmStart
    // below is stricter and refuses other words.
    if (!value.isEmpty())
        descriptor.setImpersonation(value == "true");
    value = attribute(pool, tags.attrWarmStart);
    if (!value.isEmpty()) {
        if (value != "true" && value != "false")
            refuse(pool, "error parsing pool settings - warmStart must be true or false, found " + value);
        descriptor.setWarmStart(value == "true");
    }
    value = attribute(pool, tags.attrIpcDir);
    if (!value.isEmpty())
        descriptor.setIpcDir(value);
    value = attribute(pool, tags.attrWorkingDir);
    if (!value.isEmpty())
        descriptor.setWorkingDir(value);
    value = attribute(pool, tags.attrListenQueue);
    if (!value.isEmpty())
        descriptor.setListenQueue(static_cast<int>(veStrtoul(value).value));
    value = attribute(pool, tags.attrSlowlogTimeout);
    if (!value.isEmpty()) {
        // Whole seconds in decimal: "1.5" or "0x10" would otherwise read as
        // something else than what was meant.
        const QByteArray digits = value.trimmed();
        // Ten digits at most keep the conversion below from overflowing 64 bits; the bound on the
        // seconds then does the real limiting. A text of blanks is empty after trimming and is
        // refused, while " 7 " passes as 7.
        bool ok = !digits.isEmpty() && digits.size() <= 10;
        for (char c : digits)
            ok = ok && c >= '0' && c <= '9';
        const qulonglong seconds = ok ? digits.toULongLong() : 0;
        if (!ok || seconds > MaxTimeoutSeconds)
            refuse(pool, "error parsing pool settings - slowlogTimeout must be whole seconds from 0 to "
                             + QByteArray::number(MaxTimeoutSeconds) + ", found " + quoted(value));
        descriptor.setSlowlogTimeout(static_cast<int>(seconds));
    }
    value = attribute(pool, tags.attrSlowlogFile);
    if (!value.isEmpty()) {
        const QByteArray invalid = invalidPath(value, "error parsing pool settings - slowlogFile \"%1\" is invalid");
        if (!invalid.isEmpty())
            refuse(pool, invalid);
        descriptor.setSlowlogFile(value);
    }
    value = attribute(pool, tags.attrIdleTimeout);
    if (!value.isEmpty()) {
        // Idle times are compared on the same 32-bit millisecond tick as
        // the time-outs.
        const veUnsignedValue idle = veStrtoul(value);
        // The sign is looked for in the text because the parsed value is unsigned and cannot show
        // it: "-5" is refused by the last test. 2147483 is accepted, 2147484 is not.
        if (idle.overflow || idle.value > MaxTimeoutSeconds || value.trimmed().startsWith('-'))
            refuse(pool, "error parsing pool settings - idleTimeout must be 0 to " + QByteArray::number(MaxTimeoutSeconds)
                             + " seconds, found " + value);
        descriptor.setIdleTimeout(static_cast<int>(idle.value));
    }

    if (const DOMElement* count = findFirst(pool, tags.elemProcessCount, "process count", "ProcessCount")) {
        // A negative count would make the pool's maximum (start + extra)
        // meaningless.
        const QByteArray start = attribute(count, tags.attrStart);
        if (!start.isEmpty()) {
            const int startCount = veAtoi(start);
            if (startCount < 0)
                refuse(count, "error parsing process count settings - start must not be negative, found " + start);
            // start and extra are independent: a ProcessCount with just one of them keeps the
            // other as inherited.
            descriptor.setStartCount(startCount);
        }
        const QByteArray extra = attribute(count, tags.attrExtra);
        if (!extra.isEmpty()) {
            const int extraCount = veAtoi(extra);
            if (extraCount < 0)
                refuse(count, "error parsing process count settings - extra must not be negative, found " + extra);
            descriptor.setExtraCount(extraCount);
        }
    }

    if (const DOMElement* timeouts = findFirst(pool, tags.elemTimeouts, "timeouts", "Timeouts")) {
        const QByteArray connection = attribute(timeouts, tags.attrConnectionTimeout);
        const QByteArray request = attribute(timeouts, tags.attrRequestTimeout);
        // A missing time-out counts as 0 in the comparison. A request time-out of 20 alone passes
        // as 20 > 0, a connection time-out of 8 alone fails as 0 > 8, and a Timeouts element with
        // neither fails as 0 > 0.
        const std::uint32_t cto = connection.isEmpty() ? 0 : veStrtoul(connection).value;
        const std::uint32_t rto = request.isEmpty() ? 0 : veStrtoul(request).value;
        if (!(rto > cto))
            refuse(timeouts,
                   "error parsing timeouts settings - request timeout must be bigger than connection timeout, found CTO="
                       + QByteArray::number(cto) + " RTO=" + QByteArray::number(rto));
        // Deadlines are kept on a 32-bit millisecond tick and compared by
        // signed difference: a longer time-out would wrap into the past.
        for (const auto& [name, value] : {std::pair{"connection", cto}, std::pair{"request", rto}}) {
            // 2147483 seconds are 2147483000 ms, within the signed 32-bit limit of 2147483647;
            // 2147484 seconds are 2147484000 ms and beyond it.
            if (value > MaxTimeoutSeconds)
                refuse(timeouts, QByteArray("error parsing timeouts settings - ") + name + " timeout must not exceed "
                                     + QByteArray::number(MaxTimeoutSeconds) + " seconds, found "
                                     + QByteArray::number(value));
        }
        if (!connection.isEmpty())
            descriptor.setConnectionTimeout(static_cast<int>(cto));
        if (!request.isEmpty())
            descriptor.setRequestTimeout(static_cast<int>(rto));
    }

    if (const DOMElement* environment = findFirst(pool, tags.elemEnvironment, "environment", "Environment")) {
        // A pool's own Environment replaces the inherited list as a whole.
        descriptor.clearEnvironment();
        for (const DOMElement* variable : findAll(environment, tags.elemVariable, "variable", "Variable")) {
            const QByteArray name = attribute(variable, tags.attrName);
            const QByteArray content = attribute(variable, tags.attrValue);
            // The name is compared with its case, so "php_fcgi_max_requests" is stored unchecked.
            // An empty value or one like "many" reads as 0 and is refused.
            if (name == MaxRequestsVariable && veAtoi(content) < 1)
                refuse(variable, QByteArray("error parsing \"") + MaxRequestsVariable
                                     + "\" variable settings - value must be greater than 0, found " + content);
            descriptor.addEnvironmentVariable(name, content);
        }
    }

    if (const DOMElement* hosting = findFirst(pool, tags.elemSharedHosting, "shared hosting", "SharedHosting")) {
        if (const DOMElement* enabled = findFirst(hosting, tags.elemEnabled, "shared hosting", "Enabled")) {
            const QByteArray user = attribute(enabled, tags.attrUser);
            const QByteArray group = attribute(enabled, tags.attrGroup);
            if (!user.isEmpty())
                descriptor.setUser(user);
            if (!group.isEmpty())
                descriptor.setGroup(group);
            // Looks at this element alone: a user given here needs its group here too, even if the
            // default pool has one. Both empty is accepted. The setters above may already have
            // run, but the exception discards the descriptor.
            if (user.isEmpty() != group.isEmpty())
                refuse(enabled, "\"User\" must be used together with \"Group\", found User=" + quoted(user)
                                    + " and Group=" + quoted(group));
            value = attribute(enabled, tags.attrChroot);
            if (!value.isEmpty())
                descriptor.setChroot(value);
            value = attribute(enabled, tags.attrProcessPriority);
            if (!value.isEmpty())
                descriptor.setProcessPriority(static_cast<int>(veStrtoul(value).value));
        } else if (!findFirst(hosting, tags.elemDisabled, "shared hosting", "Disabled")) {
            refuse(hosting, "error parsing shared hosting settings- under SharedHosting should be only Enabled or Disabled");
        }
    }
}
