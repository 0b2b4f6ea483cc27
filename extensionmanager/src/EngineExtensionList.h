#pragma once

#include "PhpEngine.h"

// Keeps the engine extensions the manager loads in the engine's list of
// engine extensions just behind the manager, in the order they were loaded.
//
// The engine starts its engine extensions by walking that list, and the
// walk has already fetched the element after the manager when the manager's
// start-up runs. An extension the engine's loader appended at the tail would
// be reached (and started a second time) whenever another engine extension
// follows the manager; placed between the manager and that element it is
// never visited by the walk. Elements are relinked, never copied, so the
// entry records the registry points to stay where they are.
namespace vem {

class EngineExtensionList
{
public:
    // `list` is the engine's list; `manager` is the entry record the
    // manager's start-up received, which lives inside one of its elements.
    EngineExtensionList(zend_llist& list, const zend_extension* manager);

    // The entry record of the list's last element; null for an empty list.
    zend_extension* last() const;
    // Moves the last element behind the manager, or behind the one moved
    // before it. Does nothing when the manager is not in the list.
    void keepLastInLoadOrder();

private:
    zend_llist& _list;
    zend_llist_element* _insertAfter;
};

// Unlinks `element` and links it again right after `after` (which must not
// be `element`); keeps head and tail right.
void moveElementAfter(zend_llist& list, zend_llist_element* element, zend_llist_element* after);

} // namespace vem
