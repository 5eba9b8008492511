// A separate process for the single-instance tests.
//   hold <folder>                     become the first instance (or hand over), print the role,
//                                     stay while first
//   hold-as <uid> <peer-uid> <folder> as that user, hold while taking hand-overs from peer-uid
//   send-as <uid> <socket>            as that user, send a well-formed hand-over, print the answer

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/desktop/single_instance_posix.h"

using namespace quorvane::platform;

namespace {

int hold(const char* folder, uid_t peer_uid) {
    SingleInstanceOptions options;
    options.directory = folder;
    options.name = "test";
    options.peer_uid = peer_uid;
    PosixSingleInstance instance(options, {"helper", "quorvane://handoff/pr_helper"});
    auto role = instance.initialise([](SecondStart start) {
        std::printf("received %zu\n", start.arguments.size());
        std::fflush(stdout);
    });
    if (!role) {
        std::printf("error %s\n", role.error().c_str());
        return 2;
    }
    std::printf("%s\n", *role == SingleInstance::Role::first ? "first" : "second");
    std::fflush(stdout);
    if (*role == SingleInstance::Role::first) {
        while (true) ::pause();
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "hold" && argc == 3) return hold(argv[2], ::geteuid());
    if (mode == "hold-as" && argc == 5) {
        if (::setuid(static_cast<uid_t>(std::stoul(argv[2]))) != 0) return 3;
        return hold(argv[4], static_cast<uid_t>(std::stoul(argv[3])));
    }
    if (mode == "send-as" && argc == 4) {
        if (::setuid(static_cast<uid_t>(std::stoul(argv[2]))) != 0) return 3;
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, argv[3], sizeof address.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            std::printf("connect-failed\n");
            return 0;
        }
        const std::string message = encode_second_start({{"intruder", "x"}, "/"});
        (void)::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
        char answer[16];
        const ssize_t got = ::recv(fd, answer, sizeof answer, 0);
        std::printf("%s\n", got > 0 ? "answered" : "closed");
        return 0;
    }
    return 1;
}
