#pragma once

#include "VParameterDescriptor.h"
#include "VParameterValuesManager.h"
#include "VexoLibExport.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QString>

class QDomNode;

// The process-wide catalogue of the parameters a component declares in its
// deployment descriptor:
//
//   <deploymentDescriptor><parameters>
//     <parameter name="..." type="string|boolean|int|...">
//       <restriction os="All"/>                      (optional)
//       <defaultValues>
//         <defaultValue><restriction os="..."/><fixed>text</fixed></defaultValue>
//         <defaultValue><fromParam/></defaultValue>
//       </defaultValues>
//     </parameter>
//   </parameters></deploymentDescriptor>
//
// The registry says which parameters exist and of which type; the values
// manager added to it says their values. Both are set up once, before other
// threads use them, and only read afterwards; the registry then lives until
// the process ends. Setting either up twice, or looking a parameter up
// before both are in place, ends the process through the assertion report.
class VEXOLIB_EXPORT VParametersRegistry
{
public:
    // Builds the registry from the descriptor's XML text. Throws VException
    // naming the fault when the text is not a valid descriptor.
    static void init(const QString& xmlText);
    // Null before init().
    static VParametersRegistry* getInstance();

    // The parameters of a descriptor's XML text, by name; what init() reads.
    // Throws VException like init().
    static QHash<QString, VParameterDescriptor> readDescriptor(const QString& xmlText);
    // One parameter element; an invalid descriptor when the parameter is
    // restricted to another operating system. Throws VException for an
    // unsupported type or a missing or ambiguous default value.
    static VParameterDescriptor constructDescriptor(const QDomNode* node);

    // Borrowed: the manager must live as long as the registry.
    void addParameterValuesManager(VParameterValuesManager* valuesManager);

    bool isParameterRegistered(const QString& name) const;
    bool contains(const QByteArray& name) const;
    const QHash<QString, VParameterDescriptor>& getParametersHash() const { return _parametersHash; }
    // Throws VException when the parameter is not registered.
    QMetaType::Type getType(const QString& name) const;
    const VParameterDescriptor& findParameterDescriptor(const QString& name) const;
    VParameterDescriptor& findParameterDescriptor(const QString& name);
    QList<QPair<QByteArray, QByteArray>> getValuesList() const;

private:
    explicit VParametersRegistry(const QHash<QString, VParameterDescriptor>& parameters);
    VParametersRegistry(const VParametersRegistry&) = delete;
    VParametersRegistry& operator=(const VParametersRegistry&) = delete;
    void checkLookup() const;

    static VParametersRegistry* _instance;

    VParameterValuesManager* _valuesManager = nullptr;
    QHash<QString, VParameterDescriptor> _parametersHash;
};
