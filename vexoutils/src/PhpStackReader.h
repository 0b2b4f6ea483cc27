#pragma once

#include "MemoryReader.h"

#include <cstddef>
#include <cstdint>

namespace vexoutils {

// Reads the PHP stack of the engine's thread from another thread while the
// script keeps running: it follows the chain of the engine's call frames
// from the innermost one, reading every pointer and string through a
// MemoryReader, so that a frame freed or changed meanwhile costs a wrong or
// a cut answer, never a fault. It takes no lock and allocates nothing.
//
// The text has one line per frame, innermost first:
//   function() file:line          a function
//   Class->method() file:line     a method called on an object
//   Class::method() file:line     a static method
//   require_once() file:line      the top-level code of an included file
//   {main} file:line              the top-level code of the script
// A user frame shows its own file and the line it runs now; a frame of an
// internal function (sleep(), a query) shows the file and line of the user
// code that called it. Lines about the reading itself start with "...".
class PhpStackReader
{
public:
    static constexpr std::size_t MaxFrames = 100;
    static constexpr std::size_t MaxNameBytes = 200;
    static constexpr std::size_t MaxFileBytes = 400;
    // Frames counted, beyond those shown, before the count gives up.
    static constexpr std::size_t MaxCountedFrames = 100000;
    static constexpr int Attempts = 4;

    // `currentFrame` is where the engine keeps its innermost frame's
    // address (the executor's current_execute_data).
    PhpStackReader(MemoryReader& memory, const void* currentFrame);

    // Writes the stack into `text` (at most `capacity` bytes, cut at a
    // line's end; no terminating zero) and sets `length`. Answers the number
    // of frames, 0 when no script runs, or -EFAULT when not even the
    // innermost frame could be read. Reads the chain until two reads in a
    // row agree on the frames, at most Attempts times; the innermost user
    // frame's line may differ between them, as it moves while a script
    // computes.
    int32_t read(char* text, std::size_t capacity, std::size_t* length);

    // The answer as it is written; public for the file's own helpers.
    class Text;

private:
    struct FrameKey
    {
        const void* frame;
        const void* function;
        uint32_t line;
        bool operator==(const FrameKey&) const = default;
    };
    struct Walk
    {
        FrameKey keys[MaxFrames + 1];
        std::size_t keyCount = 0;
        std::size_t frames = 0;
        bool readFailed = false;
        bool loops = false;
        bool countCut = false;
        int32_t result = 0;
        bool agreesWith(const Walk& other) const;
    };

    void walk(Walk& walk, Text& text);

    MemoryReader& _memory;
    const void* _currentFrame;
    Walk _walks[2];
};

} // namespace vexoutils
