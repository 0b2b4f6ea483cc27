#pragma once

#include "veSlowRequestWatch.h"
#include "veSlowlog.h"

#include <QByteArray>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace veProcessChannel {
struct FiguresPage;
}

// The enabler's end of one PHP process's channel, and what the thread that
// watches the channel needs to know about the process's requests.
//
// The descriptor (non-blocking, close-on-exec) is given when the process is
// started and closed with this object; only the watching thread reads or
// writes it. The figures page the process shares is mapped here until this
// object is destroyed. The request's thread marks each request's start and
// end; the watching thread reads the marks.
class veProcessChannelEnd
{
public:
    static constexpr size_t MaxMethodBytes = 16;
    static constexpr size_t MaxUriBytes = 2048;
    static constexpr size_t MaxScriptBytes = 1024;

    veProcessChannelEnd() = default;
    ~veProcessChannelEnd();
    veProcessChannelEnd(const veProcessChannelEnd&) = delete;
    veProcessChannelEnd& operator=(const veProcessChannelEnd&) = delete;

    // Takes `fd`, closing the one held before. -1 for none.
    void adopt(int fd);
    int fd() const { return m_fd; }
    // The process has closed its end: nothing more comes.
    void close();

    // The pool's settings; set before the process is watched, never changed.
    void setTarget(std::shared_ptr<const veSlowlogTarget> target) { m_target = std::move(target); }
    const veSlowlogTarget* target() const { return m_target.get(); }

    // The request's thread. `method` and `uri` (REQUEST_METHOD and
    // REQUEST_URI; null counts as empty) and `script` are copied, cut to the
    // sizes above, into this object's own room, so that marking a request
    // allocates nothing and shares nothing with the request; `nowUs` is the
    // monotonic reading of the enabler's clock (veClock).
    void requestBegins(uint64_t number, int64_t nowUs, const char* method, const char* uri, const QByteArray& script);
    void requestEnds() { m_beganUs.store(0, std::memory_order_release); }

    // The request running now: its number (0: none) and when it began.
    uint64_t runningRequest(int64_t& beganUs) const;
    // Method, URI and script of the request marked last; returns its
    // number.
    uint64_t requestTexts(QByteArray& method, QByteArray& uri, QByteArray& script) const;

    // Maps the process's figures page from `memfd` (which stays the
    // caller's to close). False, with `why` set, when it is not one: too
    // small, not sealed against shrinking, or without the page's magic. A
    // second page is refused.
    bool mapFigures(int memfd, QByteArray& why);
    const veProcessChannel::FiguresPage* figuresPage() const { return m_page; }

    // The watching thread's own state: its asks, and the request it asked
    // about last as it was then.
    veSlowRequestWatch& watch() { return m_watch; }
    veSlowRequest& asked() { return m_asked; }

private:
    int m_fd = -1;
    std::shared_ptr<const veSlowlogTarget> m_target;
    const veProcessChannel::FiguresPage* m_page = nullptr;
    veSlowRequestWatch m_watch;
    veSlowRequest m_asked;

    std::atomic<int64_t> m_beganUs{0}; // 0: no request runs
    std::atomic<uint64_t> m_number{0};
    mutable std::mutex m_textLock;
    char m_method[MaxMethodBytes] = {};
    size_t m_methodLength = 0;
    char m_uri[MaxUriBytes] = {};
    size_t m_uriLength = 0;
    char m_script[MaxScriptBytes] = {};
    size_t m_scriptLength = 0;
    uint64_t m_textsNumber = 0;
};

