// The stack reader against call frames made of the engine's own structures
// in this test's memory, read through the real pipe reader.
#include "PhpEngine.h"

#include "MemoryReader.h"
#include "PhpStackReader.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace {

using vexoutils::MemoryReader;
using vexoutils::PhpStackReader;
using vexoutils::PipeMemoryReader;

// A page nothing may read.
class ForbiddenPage
{
public:
    // Mapping the page without any access keeps its address taken, so that nothing else can be
    // mapped there and make it readable during a test.
    ForbiddenPage()
        : _page(::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0))
    {
    }
    ~ForbiddenPage() { ::munmap(_page, 4096); }
    template <typename T>
    T* as() const
    {
        return static_cast<T*>(_page);
    }

private:
    void* _page;
};

// The engine's structures, owned by the test.
class Engine
{
public:
    // Builds a zend_string with its text right behind the header. The storage consists of
    // std::max_align_t to be aligned for that header. The division rounds down, hence the extra
    // unit: 40 bytes in units of 32 take 40 / 32 + 1 = 2.
    zend_string* string(const std::string& text)
    {
        auto& storage = _bytes.emplace_back(
            std::make_unique<std::max_align_t[]>((_ZSTR_STRUCT_SIZE(text.size()) / sizeof(std::max_align_t)) + 1));
        auto* s = reinterpret_cast<zend_string*>(storage.get());
        s->len = text.size();
        std::memcpy(ZSTR_VAL(s), text.data(), text.size());
        ZSTR_VAL(s)[text.size()] = '\0';
        return s;
    }
    zend_class_entry* classEntry(const char* name)
    {
        zend_class_entry& ce = _classes.emplace_back();
        ce.name = string(name);
        return &ce;
    }
    zend_object* object(zend_class_entry* ce)
    {
        zend_object& o = _objects.emplace_back();
        o.ce = ce;
        return &o;
    }
    // A user function of `file`; null `name` for a file's top-level code.
    zend_function* userFunction(const char* name, const char* file, zend_class_entry* scope = nullptr)
    {
        zend_function& f = _functions.emplace_back();
        f.type = ZEND_USER_FUNCTION;
        f.common.function_name = name ? string(name) : nullptr;
        f.common.scope = scope;
        f.op_array.filename = string(file);
        return &f;
    }
    zend_function* internalFunction(const char* name)
    {
        zend_function& f = _functions.emplace_back();
        f.type = ZEND_INTERNAL_FUNCTION;
        f.common.function_name = string(name);
        return &f;
    }
    // The default ZEND_NOP keeps a frame from looking like one that includes a file.
    const zend_op* op(uint32_t line, uint8_t opcode = ZEND_NOP, uint32_t extended = 0)
    {
        zend_op& o = _ops.emplace_back();
        o.lineno = line;
        o.opcode = opcode;
        o.extended_value = extended;
        return &o;
    }
    // A frame, pushed as the caller of the frame pushed before it: frames
    // go from the innermost out.
    zend_execute_data* frame(zend_function* function, const zend_op* opline = nullptr, zend_object* self = nullptr)
    {
        zend_execute_data& f = _frames.emplace_back();
        f.func = function;
        f.opline = opline;
        if (self) {
            Z_OBJ(f.This) = self;
            Z_TYPE_INFO(f.This) = IS_OBJECT;
        }
        // The newest frame becomes the caller of the one before it and has no caller itself, its
        // own link being zero; the first frame pushed is the innermost and becomes `current`.
        if (_frames.size() > 1)
            _frames[_frames.size() - 2].prev_execute_data = &f;
        else
            current = &f;
        return &f;
    }

    zend_execute_data* current = nullptr;

private:
    // Deques and separately held blocks do not move their contents as more are added, so the
    // pointers handed out above stay valid as long as the Engine lives.
    std::vector<std::unique_ptr<std::max_align_t[]>> _bytes;
    std::deque<zend_class_entry> _classes;
    std::deque<zend_object> _objects;
    std::deque<zend_function> _functions;
    std::deque<zend_op> _ops;
    std::deque<zend_execute_data> _frames;
};

struct Answer
{
    int32_t value;
    std::string text;
};

Answer readStack(MemoryReader& memory, const void* current, std::size_t capacity = 60000)
{
    PhpStackReader reader(memory, current);
    std::vector<char> buffer(capacity);
    std::size_t length = 0;
    const int32_t value = reader.read(buffer.data(), buffer.size(), &length);
    EXPECT_LE(length, capacity);
    return {value, std::string(buffer.data(), length)};
}

TEST(PipeMemoryReaderTest, ReadsMappedBytesAndRefusesTheRest)
{
    PipeMemoryReader memory;
    ForbiddenPage forbidden;
    // More than one pass through the pipe takes: 4096 + 4096 + 1808 bytes, so this also tests that
    // the pieces are joined in order.
    std::vector<char> large(10000);
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = char(i * 7);
    std::vector<char> copy(large.size());
    ASSERT_TRUE(memory.read(large.data(), copy.data(), large.size()));
    EXPECT_EQ(copy, large);

    char byte;
    EXPECT_FALSE(memory.read(nullptr, &byte, 1));
    EXPECT_FALSE(memory.read(forbidden.as<char>(), &byte, 1));
    // A span whose first page is readable and whose second is not: the
    // readable part must not stay behind in the pipe.
    char* pages = static_cast<char*>(::mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    ASSERT_EQ(::mprotect(pages + 4096, 4096, PROT_NONE), 0);
    std::vector<char> across(200);
    // 100 bytes lie before the first page's end and 100 behind it, all within one write to the
    // pipe.
    EXPECT_FALSE(memory.read(pages + 4096 - 100, across.data(), across.size()));
    int value = 0;
    const int expected = 0x12345678;
    // Any bytes left in the pipe would come out first here and give another value.
    ASSERT_TRUE(memory.readValue(&expected, &value));
    EXPECT_EQ(value, expected);
    ::munmap(pages, 8192);
}

// Functions, a method on an object, a static method, an internal function
// and an included file's top-level code, under the script's own.
TEST(PhpStackReaderTest, NamesEveryFrameWithItsFileAndLine)
{
    Engine engine;
    zend_class_entry* worker = engine.classEntry("Worker");
    engine.frame(engine.internalFunction("sleep"));
    engine.frame(engine.userFunction("inner", "/srv/lib.php", worker), engine.op(4));
    engine.frame(engine.userFunction("middle", "/srv/lib.php", worker), engine.op(9), engine.object(worker));
    engine.frame(engine.userFunction("outer", "/srv/lib.php"), engine.op(12));
    engine.frame(engine.userFunction(nullptr, "/srv/lib.php"), engine.op(14));
    // This instruction names the frame pushed just before, not its own: that one becomes
    // require_once(), while this one has no caller and stays {main}.
    engine.frame(engine.userFunction(nullptr, "/srv/main.php"), engine.op(3, ZEND_INCLUDE_OR_EVAL, ZEND_REQUIRE_ONCE));
    PipeMemoryReader memory;
    const Answer answer = readStack(memory, &engine.current);
    EXPECT_EQ(answer.value, 6);
    EXPECT_EQ(answer.text, "sleep() /srv/lib.php:4\n"
                           "Worker::inner() /srv/lib.php:4\n"
                           "Worker->middle() /srv/lib.php:9\n"
                           "outer() /srv/lib.php:12\n"
                           "require_once() /srv/lib.php:14\n"
                           "{main} /srv/main.php:3\n");

    // A method whose function has no class of its own (a bound closure)
    // is named after the object's class.
    Engine closure;
    // The function has no class, so `Worker` can come only from the object; the class entry is
    // borrowed from `engine`, which is still alive.
    closure.frame(closure.userFunction("{closure}", "/srv/c.php"), closure.op(2), closure.object(worker));
    closure.frame(closure.userFunction(nullptr, "/srv/c.php"), closure.op(5));
    EXPECT_EQ(readStack(memory, &closure.current).text, "Worker->{closure}() /srv/c.php:2\n{main} /srv/c.php:5\n");
}

TEST(PhpStackReaderTest, NoScriptAndDamagedChains)
{
    ForbiddenPage forbidden;
    PipeMemoryReader memory;

    Engine idle;
    Answer answer = readStack(memory, &idle.current);
    EXPECT_EQ(answer.value, 0);
    EXPECT_EQ(answer.text, "");

    const struct
    {
        const char* what;
        std::function<void(Engine&)> damage; // on a chain of three frames
        int32_t value;
        // `lines` and `note` together are the whole text expected, so no other note may appear,
        // such as the one about a changing stack: the damage stays the same between readings, and
        // the second agrees with the first.
        const char* lines; // the answer's start
        const char* note;
    } cases[] = {
        {"innermost frame unreadable", [&](Engine& e) { e.current = forbidden.as<zend_execute_data>(); }, -EFAULT,
         "", "... the innermost frame cannot be read\n"},
        {"second frame's pointer unreadable",
         [&](Engine& e) { e.current->prev_execute_data = forbidden.as<zend_execute_data>(); }, 1, "c() /f.php:3\n",
         "... frame 2 cannot be read\n"},
        {"function unreadable", [&](Engine& e) { e.current->prev_execute_data->func = forbidden.as<zend_function>(); },
         1, "c() /f.php:3\n", "... frame 2 cannot be read\n"},
        {"function's name unreadable",
         [&](Engine& e) { e.current->func->common.function_name = forbidden.as<zend_string>(); }, -EFAULT, "",
         "... the innermost frame cannot be read\n"},
        {"chain loops", [&](Engine& e) { e.current->prev_execute_data->prev_execute_data->prev_execute_data = e.current; },
         3, "c() /f.php:3\nb() /f.php:2\na() /f.php:1\n", "... the chain of frames loops back on itself\n"},
        {"frames that are no calls loop",
         [&](Engine& e) {
             // The outermost frame becomes a link to itself that is no call. It gets no key, so
             // only the hop limit ends the walk, after 100 + 100000 links, with the two real
             // frames still counted.
             zend_execute_data* last = e.current->prev_execute_data->prev_execute_data;
             last->func = nullptr;
             last->prev_execute_data = last;
         },
         2, "c() /f.php:3\nb() /f.php:2\n", "... the chain of frames does not end\n"},
    };
    for (const auto& c : cases) {
        Engine engine;
        engine.frame(engine.userFunction("c", "/f.php"), engine.op(3));
        engine.frame(engine.userFunction("b", "/f.php"), engine.op(2));
        engine.frame(engine.userFunction("a", "/f.php"), engine.op(1));
        c.damage(engine);
        answer = readStack(memory, &engine.current);
        EXPECT_EQ(answer.value, c.value) << c.what;
        EXPECT_EQ(answer.text, std::string(c.lines) + c.note) << c.what;
    }

    // Here the place that holds the innermost frame's address is itself unreadable, not the frame
    // it leads to, which takes the first exit of walk().
    answer = readStack(memory, forbidden.as<void>());
    EXPECT_EQ(answer.value, -EFAULT);
    EXPECT_NE(answer.text.find("cannot be read"), std::string::npos);
}

TEST(PhpStackReaderTest, BoundsFramesTextAndStrings)
{
    PipeMemoryReader memory;
    Engine deep;
    // One function serves all 150 frames, with equal instructions; this must not be taken for a
    // loop, as only the frames' addresses tell.
    zend_function* f = deep.userFunction("f", "/deep.php");
    std::vector<zend_execute_data*> frames;
    for (int i = 0; i < 150; ++i)
        frames.push_back(deep.frame(f, deep.op(7)));

    Answer answer = readStack(memory, &deep.current);
    EXPECT_EQ(answer.value, 150);
    std::string expected;
    for (std::size_t i = 0; i < PhpStackReader::MaxFrames; ++i)
        expected += "f() /deep.php:7\n";
    EXPECT_EQ(answer.text, expected + "... 50 more frames\n");

    // Cut at a line's end when the text has no room left.
    answer = readStack(memory, &deep.current, 1000);
    // Frame lines may use 1000 - 320 = 680 bytes. At 16 bytes each, 42 of them fit (672 bytes),
    // and the note counts the other 108.
    ASSERT_FALSE(answer.text.empty());
    EXPECT_EQ(answer.text.back(), '\n');
    EXPECT_NE(answer.text.find("more frames\n"), std::string::npos);
    EXPECT_EQ(answer.text.find("f() /deep.php:7\n..."), answer.text.rfind("f() /deep.php:7\n"));

    // A loop beyond the frames shown.
    frames.back()->prev_execute_data = frames[120];
    // Counted from 0, frame 149 now leads back to frame 120, a loop of 30 frames. `tortoise` moves
    // to frames 101, 103, 107, 115 and 131, and the chain comes back to 131 after 30 steps, before
    // the next move at 32.
    answer = readStack(memory, &deep.current);
    EXPECT_NE(answer.text.find("... the chain of frames loops back on itself\n"), std::string::npos) << answer.text;

    // Names are cut at their start, paths keep their end; neither breaks
    // the line.
    Engine odd;
    odd.frame(odd.userFunction((std::string(300, 'n') + "\n").c_str(), ("/" + std::string(500, 'd') + "/x.php").c_str()),
              odd.op(1));
    answer = readStack(memory, &odd.current);
    // The path has 1 + 500 + 6 = 507 bytes, so its last 400 are 394 times the letter d and then
    // `/x.php`. The first dots end the cut name, the second begin the cut path.
    EXPECT_EQ(answer.text, std::string(PhpStackReader::MaxNameBytes, 'n') + "...() ..." +
                               std::string(PhpStackReader::MaxFileBytes - 6, 'd') + "/x.php:1\n");
}

// Changes the frames each time the reader starts a reading, as a running
// script does.
class MovingMemory final : public MemoryReader
{
public:
    MovingMemory(const void* current, std::function<void()> move)
        : _current(current)
        , _move(std::move(move))
    {
    }
    bool read(const void* address, void* into, std::size_t bytes) override
    {
        // The reader fetches this address once, at the start of each walk, so `_move` runs once
        // per reading; it runs before the fetch, so that the reading sees its effect.
        if (address == _current)
            _move();
        return _pipe.read(address, into, bytes);
    }

private:
    PipeMemoryReader _pipe;
    const void* _current;
    std::function<void()> _move;
};

TEST(PhpStackReaderTest, AnswersWhenTwoReadingsAgree)
{
    Engine engine;
    // op() hands out a const pointer to an object that is not const itself, so writing through the
    // cast pointer is allowed.
    zend_op* loopLine = const_cast<zend_op*>(engine.op(5));
    zend_execute_data* spin = engine.frame(engine.userFunction("spin", "/loop.php"), loopLine);
    zend_execute_data* main = engine.frame(engine.userFunction(nullptr, "/loop.php"), engine.op(9));

    // The innermost line moves in a tight loop: the readings still agree.
    MovingMemory looping(&engine.current, [&] { loopLine->lineno = loopLine->lineno == 5 ? 6 : 5; });
    Answer answer = readStack(looping, &engine.current);
    EXPECT_EQ(answer.value, 2);
    EXPECT_EQ(answer.text.find("..."), std::string::npos) << answer.text;

    // Calls come and go between readings: the last one is answered, and
    // said to be uncertain.
    zend_execute_data* call = engine.frame(engine.internalFunction("hrtime"));
    // frame() has linked the new frame as the caller of `main`. This line and the next undo that
    // and put it on top of spin() instead.
    main->prev_execute_data = nullptr;
    call->prev_execute_data = spin;
    bool inCall = false;
    MovingMemory calling(&engine.current, [&] {
        inCall = !inCall;
        engine.current = inCall ? call : spin;
    });
    // The four readings find 3, 2, 3 and 2 frames, so no two in a row agree; the last one starts
    // at spin().
    answer = readStack(calling, &engine.current);
    EXPECT_NE(answer.text.find("... the stack changed while it was read"), std::string::npos) << answer.text;
    EXPECT_NE(answer.text.find("spin() /loop.php:"), std::string::npos) << answer.text;
}

} // namespace
