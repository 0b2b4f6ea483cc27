/*
 * Checks the relinking on hand-built lists whose order can be read as a string of letters. Each
 * case builds a list, then appends one extension at a time and has it moved, as the loader does.
 * The final order is read in both directions, so a wrong prev link or tail fails as well as a
 * wrong next link.
 */
#include "EngineExtensionList.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <deque>

using namespace vem;

namespace {

// A list shaped like the engine's, whose entries' names are single letters.
class ExtensionList
{
public:
    explicit ExtensionList(const std::string& names)
    {
        for (char name : names)
            append(name);
    }
    ~ExtensionList()
    {
        // The successor is read before the element is freed, since the link lies in the freed
        // memory.
        for (zend_llist_element* element = list.head; element;) {
            zend_llist_element* next = element->next;
            std::free(element);
            element = next;
        }
    }

    zend_extension* append(char name)
    {
        // The record lies in the same block, from the element's `data` on, as elementOf() expects
        // when it compares addresses. The zeroed block also gives the new tail its null `next`.
        auto* element = static_cast<zend_llist_element*>(std::calloc(1, sizeof(zend_llist_element) + sizeof(zend_extension)));
        names.push_back(std::string(1, name));
        auto* extension = reinterpret_cast<zend_extension*>(element->data);
        // Taken from the string inside the deque, not from a temporary, so the pointer lives as
        // long as the list.
        extension->name = names.back().c_str();
        element->prev = list.tail;
        if (list.tail)
            list.tail->next = element;
        else
            list.head = element;
        list.tail = element;
        ++list.count;
        return extension;
    }

    zend_extension* find(char name) const
    {
        for (zend_llist_element* element = list.head; element; element = element->next) {
            auto* extension = reinterpret_cast<zend_extension*>(element->data);
            if (extension->name[0] == name)
                return extension;
        }
        // Null for the case without a manager; no element's data matches it, so the list under
        // test has no place to insert after.
        return nullptr;
    }

    // The names from head to tail; checks that walking back gives the same.
    std::string order() const
    {
        std::string forward, backward;
        for (zend_llist_element* element = list.head; element; element = element->next)
            forward += reinterpret_cast<zend_extension*>(element->data)->name;
        // Each name goes in front of those already read, so a sound list gives the same text as
        // the forward walk.
        for (zend_llist_element* element = list.tail; element; element = element->prev)
            backward.insert(0, reinterpret_cast<zend_extension*>(element->data)->name);
        EXPECT_EQ(forward, backward) << "prev links disagree with next links";
        return forward;
    }

    zend_llist list{};
    std::deque<std::string> names; // stable: entry records point into it

private:
    ExtensionList(const ExtensionList&) = delete;
};

// For "MOP" with "ABC" the list goes MOPA, MAOP, MAOPB, MABOP, MABOPC and ends as MABCOP. "M" with
// "AB" covers an extension that already stands in its place.
TEST(EngineExtensionListTest, LoadedExtensionsFollowTheManagerInLoadOrder)
{
    const struct
    {
        const char* before;  // M is the manager
        const char* loaded;  // appended one by one, each kept in order
        const char* after;
    } cases[] = {
        {"M", "AB", "MAB"},
        {"MO", "A", "MAO"},
        {"MOP", "ABC", "MABCOP"},
        {"PMO", "AB", "PMABO"},
        {"PM", "A", "PMA"},
        {"PO", "A", "POA"}, // no manager in the list: nothing moves
    };
    for (const auto& c : cases) {
        ExtensionList extensions(c.before);
        EngineExtensionList list(extensions.list, extensions.find('M'));
        for (const char* name = c.loaded; *name; ++name) {
            zend_extension* loaded = extensions.append(*name);
            // Must come before the move: afterwards the tail can be another extension, such as O
            // in "MO".
            EXPECT_EQ(list.last(), loaded);
            list.keepLastInLoadOrder();
        }
        EXPECT_EQ(extensions.order(), c.after) << c.before << " + " << c.loaded;
    }
}

} // namespace
