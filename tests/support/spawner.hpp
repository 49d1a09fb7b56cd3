// A process that forks a short-lived child every 10 ms, each living 30 ms, as a program that runs
// commands would: what watches it sees processes come and go all the time. It runs in a process
// group of its own, which is killed and reaped, children included, when the object goes away.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

class Spawner {
public:
    Spawner() : pid_(fork())
    {
        if (pid_ > 0)
            setpgid(pid_, pid_);  // here too, so that the group exists whoever runs first
        if (pid_ != 0)
            return;
        setpgid(0, 0);
        for (;;) {
            if (fork() == 0) {
                usleep(30000);
                _exit(0);
            }
            usleep(10000);
            while (waitpid(-1, nullptr, WNOHANG) > 0) { }
        }
    }
    ~Spawner()
    {
        if (pid_ <= 0)
            return;
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        // Its children may have come to us (we may be a subreaper): reap them, for a while at most.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < until) {
            pid_t reaped = waitpid(-pid_, nullptr, WNOHANG);
            if (reaped < 0 && errno != EINTR)
                break;  // none of them is ours
            if (reaped == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    Spawner(const Spawner&) = delete;
    Spawner& operator=(const Spawner&) = delete;

    pid_t pid() const { return pid_; }

private:
    pid_t pid_;
};
