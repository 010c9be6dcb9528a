#include "upload/progress.h"

#include <condition_variable>
#include <thread>

namespace mossgate::upload {

void countBytes(UploadProgress& progress, std::int64_t n) {
  progress.Current += n;
  if (progress.Total <= 0) return;
  // The quotient first, then times 100, truncated: 29 of 100 is 28.
  const double share = static_cast<double>(progress.Current) / static_cast<double>(progress.Total) * 100.0;
  const std::int64_t percent = share >= 100.0 ? 100 : static_cast<std::int64_t>(share);
  if (percent > progress.Percent) progress.Percent = percent;
}

ProgressRegistry::ProgressRegistry(Now now) : now_(std::move(now)) {}

std::string ProgressRegistry::makeId() {
  std::unique_lock lock(progressMutex);
  ++progressCounter;
  return "prog_" + std::to_string(progressCounter);
}

void ProgressRegistry::store(const std::string& id, std::shared_ptr<UploadProgress> record) {
  std::unique_lock lock(progressMutex);
  progressMap[id] = std::move(record);
}

std::optional<UploadProgress> ProgressRegistry::snapshot(const std::string& id) const {
  std::shared_lock lock(progressMutex);
  auto it = progressMap.find(id);
  if (it == progressMap.end()) return std::nullopt;
  return *it->second;
}

bool ProgressRegistry::updateStored(const std::string& id, const std::function<void(UploadProgress&)>& change) {
  std::unique_lock lock(progressMutex);
  auto it = progressMap.find(id);
  if (it == progressMap.end()) return false;
  change(*it->second);
  return true;
}

void ProgressRegistry::update(UploadProgress& record, const std::function<void(UploadProgress&)>& change) {
  std::unique_lock lock(progressMutex);
  change(record);
}

std::size_t ProgressRegistry::sweep() {
  std::unique_lock lock(progressMutex);
  const ProgressClock::time_point now = now_();
  return std::erase_if(progressMap, [&](const auto& entry) { return now - entry.second->Created > kProgressLifetime; });
}

void ProgressRegistry::cleanupExpiredProgress(std::chrono::nanoseconds interval, std::stop_token stop) {
  std::mutex sleepMutex;
  std::condition_variable_any wake;
  while (true) {
    {
      std::unique_lock lock(sleepMutex);
      wake.wait_for(lock, stop, interval, [] { return false; });
    }
    if (stop.stop_requested()) return;
    sweep();
  }
}

std::size_t ProgressRegistry::size() const {
  std::shared_lock lock(progressMutex);
  return progressMap.size();
}

ProgressRegistry& progressRegistry() {
  // Never destroyed: the sweeper thread may still hold it while the process exits.
  static ProgressRegistry* const registry = new ProgressRegistry;
  return *registry;
}

void startProgressSweeper() {
  ProgressRegistry& registry = progressRegistry();
  std::thread([&registry] { registry.cleanupExpiredProgress(kSweepInterval, std::stop_token{}); }).detach();
}

asio::awaitable<http::ReadResult> progressReader::read(std::span<char> buf) {
  const http::ReadResult r = co_await Reader.read(buf);
  if (r.n > 0) {
    std::lock_guard lock(mutex);
    registry_.update(*progress, [n = static_cast<std::int64_t>(r.n)](UploadProgress& p) { countBytes(p, n); });
  }
  co_return r;
}

}  // namespace mossgate::upload
