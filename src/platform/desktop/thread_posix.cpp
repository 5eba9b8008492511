// POSIX-only code.
#include <pthread.h>

#include <cstring>

#include "common/os_error.h"
#include "platform/thread.h"

namespace quorvane::platform {

namespace {

// A trampoline with pthread's entry signature that runs the caller's std::function in place.
void* run_body(void* body) {
    (*static_cast<const std::function<void()>*>(body))();
    return nullptr;
}

}  // namespace

// Blocks in pthread_join until `body` returns, which keeps `body` alive for the whole run; the
// const_cast only fits pthread's void* parameter. A refused stack size skips thread creation and
// becomes the returned error.
Result<void> run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& body) {
    pthread_attr_t attributes;
    if (int error = pthread_attr_init(&attributes); error != 0) {
        return make_error(os_error_text(error));
    }
    int error = pthread_attr_setstacksize(&attributes, stack_bytes);
    pthread_t thread{};
    if (error == 0) {
        error = pthread_create(&thread, &attributes, run_body,
                               const_cast<std::function<void()>*>(&body));
    }
    pthread_attr_destroy(&attributes);
    if (error != 0) return make_error(os_error_text(error));
    pthread_join(thread, nullptr);
    return {};
}

}  // namespace quorvane::platform
