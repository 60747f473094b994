/*
 * Runs the reload command, alone or at intervals on a background thread, and records how long each
 * took and what was wrong with it. The counters and lists have no lock: the mutex guards the stop
 * flag alone, so the results may be read only before start() or after stop() has joined the
 * thread.
 */
#include "stress/reloader.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "support/reload_command.h"

namespace halvorine::stress {

Reloader::Reloader(std::string ctl, std::vector<std::string> configs, std::vector<std::string> tunnels,
                   std::chrono::milliseconds every)
    : ctl_(std::move(ctl)), configs_(std::move(configs)), tunnels_(std::move(tunnels)), every_(every) {}

Reloader::~Reloader() { stop(); }

void Reloader::reloadOnce() {
    // The index counts successes, so a failed reload is tried again with the same file. The list
    // of files must not be empty.
    const std::string& config = configs_[reloads_ % configs_.size()];
    auto begun = std::chrono::steady_clock::now();
    test::RunResult result = test::RunReload(config, std::chrono::seconds(90), ctl_);
    durations_.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun).count());
    // A failed reload leaves the generation as it was.
    std::string problem = test::ReloadProblem(result, tunnels_, generation() + 1);
    if (problem.empty()) ++reloads_;
    else problems_.push_back("reload " + std::to_string(reloads_ + problems_.size() + 1) + ": " + problem);
}

double Reloader::medianMs() const {
    if (durations_.empty()) return 0;
    std::vector<double> sorted = durations_;
    // With an even count this is the upper of the two middle values: of four, the one at index 2.
    auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
    std::nth_element(sorted.begin(), middle, sorted.end());
    return *middle;
}

double Reloader::longestMs() const {
    return durations_.empty() ? 0 : *std::max_element(durations_.begin(), durations_.end());
}

void Reloader::start() {
    stopping_ = false;
    thread_ = std::thread([this] {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!wake_.wait_for(lock, every_, [this] { return stopping_; })) {
            // The lock is released during the reload so that stop() can set the flag meanwhile;
            // the next wait then returns at once.
            lock.unlock();
            reloadOnce();
            lock.lock();
        }
    });
}

void Reloader::stop() {
    // Makes a second stop(), or the destructor after one, do nothing.
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

}  // namespace halvorine::stress
