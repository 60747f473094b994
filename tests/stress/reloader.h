// Reloads of the daemon under test while the rounds run: halvorinectl
// reload every so often, taking two configuration files in turn that differ
// only in the TLS tunnels' certificates, so that every tunnel is kept and no
// connection drains. Each reload must end with status 0, keep every tunnel
// and put the next generation in force.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace halvorine::stress {

class Reloader {
public:
    // ctl: the halvorinectl program; configs are taken in turn, the first
    // one by the first reload; tunnels are the names every reload must
    // report kept.
    Reloader(std::string ctl, std::vector<std::string> configs, std::vector<std::string> tunnels,
             std::chrono::milliseconds every);
    ~Reloader();
    Reloader(const Reloader&) = delete;
    Reloader& operator=(const Reloader&) = delete;

    // One reload, waited for.
    void reloadOnce();
    // Reloads from a thread of its own, each `every` after the last one
    // ended, until stop(), which waits for the one under way.
    void start();
    void stop();

    uint64_t reloads() const { return reloads_; }
    // The generation in force: 1 at the start, one more for each reload.
    int64_t generation() const { return 1 + static_cast<int64_t>(reloads_); }
    // Every reload that failed its checks; read while stopped.
    const std::vector<std::string>& problems() const { return problems_; }
    // How long the commands took, from start to end, in ms: the median and
    // the longest; read while stopped.
    double medianMs() const;
    double longestMs() const;

private:
    std::string ctl_;
    std::vector<std::string> configs_;
    std::vector<std::string> tunnels_;
    std::chrono::milliseconds every_;
    uint64_t reloads_ = 0;
    std::vector<std::string> problems_;
    std::vector<double> durations_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace halvorine::stress
