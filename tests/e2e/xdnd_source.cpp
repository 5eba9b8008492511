// Xlib code.
#include "e2e/xdnd_source.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <chrono>
#include <memory>

namespace quorvane::e2e {

namespace {

// Drag-and-drop protocol version this source speaks; `drop_uri_list` shifts it into the top byte
// of the XdndEnter flags word, so 5 becomes 0x05000000.
constexpr long kVersion = 5;

// Lets the display connection close on every return path of `drop_uri_list`, including the early
// false returns.
struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

// Owns a 1x1 unmapped source window that holds XdndSelection, so the target's requests for the
// dropped data come back to this client; it is destroyed before the display closes because the
// display's owner is declared first.
class Source {
  public:
    Source(Display* display, Window target) : display_(display), target_(target) {
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        XSetSelectionOwner(display_, atom("XdndSelection"), window_, CurrentTime);
    }
    ~Source() { XDestroyWindow(display_, window_); }

    // Every message carries the source window in l[0] so the target knows whom to answer; l1..l4
    // fill the rest as each message type lays them out.
    void send(const char* type, long l1, long l2, long l3, long l4) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = target_;
        event.xclient.message_type = atom(type);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(window_);
        event.xclient.data.l[1] = l1;
        event.xclient.data.l[2] = l2;
        event.xclient.data.l[3] = l3;
        event.xclient.data.l[4] = l4;
        XSendEvent(display_, target_, False, NoEventMask, &event);
        XFlush(display_);
    }

    // Waits for a client message of `type`, answering selection requests with `uri_list`.
    bool await(const char* type, const std::string& uri_list) {
        // Gives up after 10 s; while no event is queued it polls the connection for up to 100 ms
        // instead of spinning.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (XPending(display_) == 0) {
                pollfd descriptor{ConnectionNumber(display_), POLLIN, 0};
                ::poll(&descriptor, 1, 100);
                continue;
            }
            XEvent event;
            XNextEvent(display_, &event);
            // Selection requests must be answered while waiting, since the target fetches the data
            // after XdndDrop and only then sends XdndFinished.
            if (event.type == SelectionRequest) answer(event.xselectionrequest, uri_list);
            if (event.type == ClientMessage && event.xclient.message_type == atom(type)) {
                return true;
            }
        }
        return false;
    }

    Atom atom(const char* name) { return XInternAtom(display_, name, False); }

  private:
    // Refuses with property None unless the request asks for text/uri-list into a property; then
    // the list is written there as 8-bit items.
    void answer(const XSelectionRequestEvent& request, const std::string& uri_list) {
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = request.requestor;
        reply.xselection.selection = request.selection;
        reply.xselection.target = request.target;
        reply.xselection.time = request.time;
        reply.xselection.property = None;
        if (request.target == atom("text/uri-list") && request.property != None) {
            XChangeProperty(display_, request.requestor, request.property, request.target, 8,
                            PropModeReplace,
                            reinterpret_cast<const unsigned char*>(uri_list.data()),
                            static_cast<int>(uri_list.size()));
            reply.xselection.property = request.property;
        }
        XSendEvent(display_, request.requestor, False, NoEventMask, &reply);
        XFlush(display_);
    }

    Display* display_;
    Window target_;
    Window window_;
};

}  // namespace

bool drop_uri_list(const std::string& display_name, const std::string& window, int x, int y,
                   const std::string& uri_list) {
    std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(display_name.c_str()));
    if (!display) return false;
    // Base 0 accepts both a 0x-prefixed hex id and a decimal one.
    Source source(display.get(), static_cast<Window>(std::stoul(window, nullptr, 0)));
    source.send("XdndEnter", kVersion << 24, static_cast<long>(source.atom("text/uri-list")), None,
                None);
    // The position packs x above y in one word: x=100, y=50 gives 100*65536+50 = 6553650.
    source.send("XdndPosition", 0, (static_cast<long>(x) << 16) | y, CurrentTime,
                static_cast<long>(source.atom("XdndActionCopy")));
    if (!source.await("XdndStatus", uri_list)) return false;
    source.send("XdndDrop", 0, CurrentTime, 0, 0);
    return source.await("XdndFinished", uri_list);
}

}  // namespace quorvane::e2e
