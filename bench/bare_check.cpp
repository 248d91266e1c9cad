// The least a helper can spend on its idle work, for the idle rows to be read against: the
// stand-in collector launched with its output on a pipe, one GET /health every 4 s over a
// fresh loopback connection, and each line of output read as it comes. No event loop, no
// window, no text handling; blocking calls in one thread.
//
// Given a resident size, it first grows to it in 4 KiB pages, as a program's libraries are
// mapped: on some machines (virtual machines whose hypervisor keeps its own page tables) what
// a process pays each time it wakes from a sleep of seconds grows with its resident memory,
// and this shows what any process of the helper's size pays for the same checks.
//
//   bare_check COLLECTOR SECONDS [RESIDENT_KIB]   prints {"cpuSeconds", "wakeUps",
//                                                 "seconds", "residentKib"} like
//                                                 vantle-bench-host idle
#include "ProcessUsage.h"
#include "ResidentSize.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char **environ;

namespace {

int freePort()
{
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(probe, reinterpret_cast<sockaddr *>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(probe, reinterpret_cast<sockaddr *>(&address), &length);
    close(probe);
    return ntohs(address.sin_port);
}

// Reads what the pipe holds within timeoutMs; false at its end.
bool readOutput(int pipe, int timeoutMs)
{
    pollfd ready{pipe, POLLIN, 0};
    if (poll(&ready, 1, timeoutMs) <= 0)
        return true;
    char buffer[4096];
    return read(pipe, buffer, sizeof buffer) > 0;
}

// One check: true when a reply came.
bool check(int port)
{
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool replied = false;
    if (connect(socket, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
        const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:"
            + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
        send(socket, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[16384];
        while (recv(socket, buffer, sizeof buffer, 0) > 0)
            replied = true;
    }
    close(socket);
    return replied;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: bare_check COLLECTOR SECONDS [RESIDENT_KIB]\n");
        return 2;
    }
    const int seconds = std::atoi(argv[2]);
    const int port = freePort();
    const std::string portText = std::to_string(port);
    setenv("VANTLE_HOST", "127.0.0.1", 1);
    setenv("VANTLE_PORT", portText.c_str(), 1);
    setenv("PYTHONUNBUFFERED", "1", 1);
    int output[2];
    if (pipe(output) != 0)
        return 1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, output[0]);
    char python[] = "python3";
    char serve[] = "--serve";
    char *arguments[] = {python, argv[1], serve, nullptr};
    pid_t collector = 0;
    if (posix_spawnp(&collector, "python3", &actions, nullptr, arguments, environ) != 0)
        return 1;
    close(output[1]);

    // Until the collector answers.
    for (int attempt = 0; attempt < 150 && !check(port); ++attempt)
        usleep(100000);
    readOutput(output[0], 100);
    if (argc == 4 && !growTo(std::atol(argv[3])))
        return 1;

    const ProcessUsage before = processUsage();
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (int tick = 0; tick < seconds / 4; ++tick) {
        next.tv_sec += 4;
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        check(port);
        readOutput(output[0], 1000);
    }
    const ProcessUsage spent = processUsage() - before;

    kill(collector, SIGTERM);
    waitpid(collector, nullptr, 0);
    std::printf("{\"cpuSeconds\":%.6f,\"wakeUps\":%ld,\"seconds\":%d,\"residentKib\":%ld}\n",
                spent.cpuSeconds, spent.wakeUps, seconds, residentKib());
    return 0;
}
