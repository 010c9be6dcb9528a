/*
 * Counts uploaded bytes into progress records and keeps the stored records within limits on number
 * and text size. A list holds the entries, least recently changed first, while progressMap and
 * byRecord_ point into it by ID and by record address. Storing or changing a stored record ends in
 * touch(), which may drop entries from the front. The helpers touch(), erase() and dropOverflow()
 * take no lock: their callers must hold progressMutex exclusively.
 */
#include "upload/progress.h"

namespace mossgate::upload {

// Raises Percent but never lowers it. With Total 200 and Current 50 it becomes 25; with Total zero
// or negative only Current moves.
void countBytes(UploadProgress& progress, std::int64_t n) {
  progress.Current += n;
  if (progress.Total <= 0) return;
  // The quotient first, then times 100, truncated: 29 of 100 is 28.
  const double share = static_cast<double>(progress.Current) / static_cast<double>(progress.Total) * 100.0;
  const std::int64_t percent = share >= 100.0 ? 100 : static_cast<std::int64_t>(share);
  if (percent > progress.Percent) progress.Percent = percent;
}

ProgressRegistry::ProgressRegistry(Now now, RegistryLimits limits)
    : now_(now ? std::move(now) : Now([] { return ProgressClock::now(); })), limits_(limits) {}

std::string ProgressRegistry::makeId() {
  std::unique_lock lock(progressMutex);
  ++progressCounter;
  return "prog_" + std::to_string(progressCounter);
}

// Splicing keeps iterators valid, so both maps still point at the moved entry. The text is
// recounted because a change may have altered it: an Error growing from 0 to 40 bytes adds 40 to
// textBytes_. The entry itself may be dropped if it alone exceeds the limits, so e must not be
// used afterwards.
void ProgressRegistry::touch(Entries::iterator e) {
  entries_.splice(entries_.end(), entries_, e);
  const std::size_t bytes = e->id.size() + e->record->FileName.size() + e->record->Error.size();
  textBytes_ = textBytes_ - e->textBytes + bytes;
  e->textBytes = bytes;
  dropOverflow();
}

void ProgressRegistry::erase(Entries::iterator e) {
  progressMap.erase(e->id);  // before the ID its key views goes
  // If one record was stored under two IDs, byRecord_ names the later entry, and erasing the
  // earlier must leave that alone.
  if (const auto it = byRecord_.find(e->record.get()); it != byRecord_.end() && it->second == e) byRecord_.erase(it);
  textBytes_ -= e->textBytes;
  entries_.erase(e);
}

void ProgressRegistry::dropOverflow() {
  while (!entries_.empty() && (entries_.size() > limits_.maxRecords || textBytes_ > limits_.maxTextBytes))
    erase(entries_.begin());
}

void ProgressRegistry::store(const std::string& id, std::shared_ptr<UploadProgress> record) {
  std::unique_lock lock(progressMutex);
  if (const auto it = progressMap.find(id); it != progressMap.end()) erase(it->second);
  // Taken before the move below empties record.
  const UploadProgress* key = record.get();
  const auto e = entries_.insert(entries_.end(), Entry{id, std::move(record), 0});
  progressMap.emplace(e->id, e);
  byRecord_[key] = e;
  touch(e);
}

std::optional<UploadProgress> ProgressRegistry::snapshot(const std::string& id) const {
  std::shared_lock lock(progressMutex);
  auto it = progressMap.find(id);
  if (it == progressMap.end()) return std::nullopt;
  return *it->second->record;
}

bool ProgressRegistry::updateStored(const std::string& id, const std::function<void(UploadProgress&)>& change) {
  std::unique_lock lock(progressMutex);
  auto it = progressMap.find(id);
  if (it == progressMap.end()) return false;
  // Runs with progressMutex held, so change must not call back into the registry, or it would
  // deadlock.
  change(*it->second->record);
  touch(it->second);
  return true;
}

void ProgressRegistry::update(UploadProgress& record, const std::function<void(UploadProgress&)>& change) {
  std::unique_lock lock(progressMutex);
  change(record);
  // A record that is not stored, or was already dropped, is still changed; it just has no entry to
  // touch.
  if (const auto it = byRecord_.find(&record); it != byRecord_.end()) touch(it->second);
}

std::size_t ProgressRegistry::sweep() {
  std::unique_lock lock(progressMutex);
  const ProgressClock::time_point now = now_();
  std::size_t removed = 0;
  for (auto e = entries_.begin(); e != entries_.end();) {
    const auto next = std::next(e);
    // The list is ordered by last change, not by Created, so the walk cannot stop at the first
    // young record.
    if (now - e->record->Created > kProgressLifetime) {
      erase(e);
      ++removed;
    }
    e = next;
  }
  return removed;
}

std::size_t ProgressRegistry::size() const {
  std::shared_lock lock(progressMutex);
  return progressMap.size();
}

std::size_t ProgressRegistry::textBytes() const {
  std::shared_lock lock(progressMutex);
  return textBytes_;
}

asio::awaitable<http::ReadResult> progressReader::read(std::span<char> buf) {
  const http::ReadResult r = co_await Reader.read(buf);
  // Bytes that arrive together with an error or eof count too.
  if (r.n > 0) count(r.n);
  co_return r;
}

void progressReader::count(std::size_t n) {
  std::lock_guard lock(mutex);
  registry_.update(*progress, [bytes = static_cast<std::int64_t>(n)](UploadProgress& p) { countBytes(p, bytes); });
}

}  // namespace mossgate::upload
