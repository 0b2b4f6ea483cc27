/*
 * Turns a deployment descriptor's XML into a table of parameters and publishes it as the single
 * registry of the process. init() parses the text through readDescriptor(), which calls
 * constructDescriptor() for each parameter element and drops those meant for another system. A
 * values manager must then be added before types or descriptors are looked up. Faults in the
 * descriptor or an unknown name throw; calls in the wrong order fail an assertion.
 */
#include "VParametersRegistry.h"

#include "VAssert.h"
#include "VException.h"
#include "VOperatingSystemNames.h"

#include <QDomDocument>
#include <QDomElement>
#include <QDomNodeList>

// Null until init() has succeeded, which is also how a second init() is noticed.
VParametersRegistry* VParametersRegistry::_instance = nullptr;

namespace {

// A "restriction" child element naming another operating system.
bool restrictedElsewhere(const QDomElement& element)
{
    // Only the first restriction child is looked at. No such child, or one without an `os`
    // attribute, means that the element applies here; os="" is a given name that matches nothing,
    // so it restricts.
    const QDomElement restriction = element.firstChildElement(QStringLiteral("restriction"));
    return !restriction.isNull() &&
           !VOperatingSystemNames::matches(restriction.attribute(QStringLiteral("os"), QStringLiteral("All")));
}

// Translates the descriptor's own words "string" and "boolean" to Qt's names and takes other
// names, such as "int" or "QByteArray", as Qt type names directly.
QMetaType::Type parameterType(const QString& declared)
{
    QString name = declared;
    if (name == QLatin1String("string"))
        name = QStringLiteral("QString");
    else if (name == QLatin1String("boolean"))
        name = QStringLiteral("bool");
    const QByteArray latin1 = name.toLatin1();
    // An unknown name such as "decimal" gets the id 0, the same as an empty one, so both end in
    // the exception below. Void needs its own test because its id lies inside the accepted range.
    const int id = name.isEmpty() ? 0 : QMetaType::fromName(latin1).id();
    // Only the built-in value types, as a parameter's value is text.
    if (id <= QMetaType::UnknownType || id >= QMetaType::User || id == QMetaType::Void)
        throw VException(QStringLiteral("Unsupported parameter type: %1").arg(declared), __FILE__, __LINE__);
    return static_cast<QMetaType::Type>(id);
}

} // namespace

VParametersRegistry::VParametersRegistry(const QHash<QString, VParameterDescriptor>& parameters)
    : _parametersHash(parameters)
{
}

void VParametersRegistry::init(const QString& xmlText)
{
    // Tested before the text is parsed. In a first call, the assignment below happens only after
    // readDescriptor() has returned, so a descriptor that throws leaves the pointer null and
    // init() may be called again.
    V_ASSERT_MSG(_instance == 0, "Cannot initialize VParametersRegistry twice");
    // Process-wide for good: never deleted, so no thread can outlive it.
    _instance = new VParametersRegistry(readDescriptor(xmlText));
}

VParametersRegistry* VParametersRegistry::getInstance()
{
    return _instance;
}

QHash<QString, VParameterDescriptor> VParametersRegistry::readDescriptor(const QString& xmlText)
{
    QDomDocument document;
    QString message;
    int line = 0;
    int column = 0;
    if (!document.setContent(xmlText, &message, &line, &column))
        throw VException(QStringLiteral("Can't parse XML document (error: %1, line: %2, columd: %3)")
                             .arg(message)
                             .arg(line)
                             .arg(column),
                         __FILE__, __LINE__);

    const QString rootName = QStringLiteral("deploymentDescriptor");
    QDomElement root = document.documentElement();
    // The descriptor may be wrapped in another element: the first one of that name anywhere in the
    // document is then used. When there is none, item(0) is a null node and so is the element made
    // from it.
    if (root.tagName() != rootName)
        root = document.elementsByTagName(rootName).item(0).toElement();
    if (root.isNull())
        throw VException("(!root.isNull()): the XML document has no <deploymentDescriptor> element", __FILE__,
                         __LINE__);

    QHash<QString, VParameterDescriptor> parameters;
    const QDomElement list = root.firstChildElement(QStringLiteral("parameters"));
    // Every child element is read as a parameter, whatever its tag. Without a <parameters> element
    // the list is null, the loop does not run and the result is empty.
    for (QDomElement e = list.firstChildElement(); !e.isNull(); e = e.nextSiblingElement()) {
        const VParameterDescriptor descriptor = constructDescriptor(&e);
        // A name declared twice keeps its last declaration, since insert replaces the earlier one.
        if (descriptor.isValid())
            parameters.insert(descriptor.getName(), descriptor);
    }
    return parameters;
}

VParameterDescriptor VParametersRegistry::constructDescriptor(const QDomNode* node)
{
    const QDomElement element = node->toElement();
    const QString name = element.attribute(QStringLiteral("name"));
    // Comes before the type and the defaults are examined, so a parameter for another system may
    // use a type that is unsupported here.
    if (restrictedElsewhere(element))
        return VParameterDescriptor();
    const QMetaType::Type type = parameterType(element.attribute(QStringLiteral("type")));

    const QString listName = QStringLiteral("defaultValues");
    // Counts at any depth below the parameter, not only direct children. Both 0 and 2 are refused,
    // so the candidates below come from one list.
    const int lists = element.elementsByTagName(listName).size();
    if (lists != 1)
        throw VException(QStringLiteral("Only one single element (<%1>) is expected to be declared (found %2)")
                             .arg(listName)
                             .arg(lists),
                         __FILE__, __LINE__);

    // The first candidate that applies here and names a source wins. With <fixed>4</fixed>
    // restricted to another system, then 5, then 6, the result is 5. A candidate with neither
    // <fixed> nor <fromParam> is passed over, not refused.
    const QDomNodeList defaults = element.elementsByTagName(QStringLiteral("defaultValue"));
    for (int i = 0; i < defaults.size(); ++i) {
        const QDomElement candidate = defaults.item(i).toElement();
        if (restrictedElsewhere(candidate))
            continue;
        const QDomElement fixed = candidate.firstChildElement(QStringLiteral("fixed"));
        if (!fixed.isNull()) {
            // An empty <fixed/> is an empty default, not a missing one.
            QString value = fixed.text();
            if (value.isNull())
                value = QString(QLatin1String(""));
            return VParameterDescriptor(type, name, value);
        }
        // A null default marks a value that comes from elsewhere, unlike the empty text of an
        // empty <fixed/>. <fixed> is tried first and wins when both are present.
        if (!candidate.firstChildElement(QStringLiteral("fromParam")).isNull())
            return VParameterDescriptor(type, name, QString());
    }
    throw VException(
        QStringLiteral("neither <fixed>, no <fromParam> were not found to specify a defaultValue of %1").arg(name),
        __FILE__, __LINE__);
}

void VParametersRegistry::addParameterValuesManager(VParameterValuesManager* valuesManager)
{
    // The pointer can be set once only, as threads may read it later without a lock.
    V_ASSERT_MSG(_valuesManager == 0,
                 "the current agine implementation does not support multiple adds of valuesManager please contact "
                 "the developers in case this feature should already been implemented");
    _valuesManager = valuesManager;
}

// Asks the table alone, so it works before a values manager is added, unlike the lookups that go
// through checkLookup().
bool VParametersRegistry::isParameterRegistered(const QString& name) const
{
    return _parametersHash.contains(name);
}

bool VParametersRegistry::contains(const QByteArray& name) const
{
    // The bytes are read as UTF-8.
    return _parametersHash.contains(QString::fromUtf8(name));
}

QMetaType::Type VParametersRegistry::getType(const QString& name) const
{
    return findParameterDescriptor(name).getType();
}

// Guards both lookups. An empty table counts as a missing descriptor, so a registry built without
// parameters cannot be searched, while isParameterRegistered() on it just answers false.
void VParametersRegistry::checkLookup() const
{
    V_ASSERT_MSG(_valuesManager != 0, "valueProvider should have been initialized");
    V_ASSERT_MSG(!_parametersHash.isEmpty(), "the deployment descriptor might have not been added yet");
}

const VParameterDescriptor& VParametersRegistry::findParameterDescriptor(const QString& name) const
{
    checkLookup();
    const auto it = _parametersHash.constFind(name);
    if (it == _parametersHash.constEnd())
        throw VException(QStringLiteral("The parameter %1 is not registered").arg(name), __FILE__, __LINE__);
    // Refers into the table, so it stays valid only while the entry is there and the table is not
    // rearranged.
    return it.value();
}

VParameterDescriptor& VParametersRegistry::findParameterDescriptor(const QString& name)
{
    checkLookup();
    // Unlike constFind, find() first detaches the table from copies that share its data, so a
    // change made through the returned reference stays in the registry.
    const auto it = _parametersHash.find(name);
    if (it == _parametersHash.end())
        throw VException(QStringLiteral("The parameter %1 is not registered").arg(name), __FILE__, __LINE__);
    return it.value();
}

QList<QPair<QByteArray, QByteArray>> VParametersRegistry::getValuesList() const
{
    // Checks only the manager, not the table: the list is the manager's own and may hold names
    // that no descriptor declares.
    V_ASSERT_MSG(_valuesManager != 0, "valueProvider should have been initialized");
    return _valuesManager->getValuesList();
}
