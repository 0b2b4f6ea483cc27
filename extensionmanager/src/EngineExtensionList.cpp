/*
 * Keeps extensions that were appended at the tail of the engine's list together behind the
 * manager. Only links change, so records keep their addresses and the list's count stays right.
 * `_insertAfter` starts at the manager's element and advances with each move, so calls must follow
 * each append.
 */
#include "EngineExtensionList.h"

namespace vem {

namespace {

zend_llist_element* elementOf(zend_llist& list, const void* data)
{
    for (zend_llist_element* element = list.head; element; element = element->next) {
        if (element->data == data)
            return element;
    }
    return nullptr;
}

} // namespace

EngineExtensionList::EngineExtensionList(zend_llist& list, const zend_extension* manager)
    : _list(list)
    , _insertAfter(elementOf(list, manager))
{
}

zend_extension* EngineExtensionList::last() const
{
    return _list.tail ? reinterpret_cast<zend_extension*>(_list.tail->data) : nullptr;
}

void EngineExtensionList::keepLastInLoadOrder()
{
    zend_llist_element* element = _list.tail;
    // An unchanged tail means nothing was appended since the last move.
    if (!_insertAfter || !element || element == _insertAfter)
        return;
    moveElementAfter(_list, element, _insertAfter);
    // With M, O in the list, loading A gives M A O; B then goes behind A, not M, giving M A B O.
    _insertAfter = element;
}

void moveElementAfter(zend_llist& list, zend_llist_element* element, zend_llist_element* after)
{
    // Linking an element behind itself would make a loop, and one already in place needs no
    // change.
    if (element == after || after->next == element)
        return;
    // Unlink.
    if (element->prev)
        element->prev->next = element->next;
    else
        list.head = element->next;
    if (element->next)
        element->next->prev = element->prev;
    else
        list.tail = element->prev;
    // Link behind `after`.
    element->prev = after;
    element->next = after->next;
    if (after->next)
        after->next->prev = element;
    else
        list.tail = element;
    after->next = element;
}

} // namespace vem
