// The upload progress registry: one UploadProgress per upload under its
// progress ID, shared by the upload that fills it and the queries that read
// it, and swept an hour after it was made. IDs come from clients, so the
// registry is bounded: past 65,536 records or 16 MiB of their texts, the
// record least recently updated is dropped (its upload goes on unseen).
//
// Lock order: a progressReader's own mutex, then progressMutex; nothing takes
// them the other way round, and no I/O happens under either.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>

#include "http/asio.h"
#include "http/request.h"

namespace mossgate::upload {

using ProgressClock = std::chrono::steady_clock;

struct UploadProgress {
  std::string FileName;
  std::int64_t Total = 0;    // expected bytes; 0 or less: no percentage while counting
  std::int64_t Current = 0;  // bytes read so far
  std::int64_t Percent = 0;  // 0 to 100, never lowered while counting
  bool Complete = false;
  std::string Error;
  ProgressClock::time_point Created;  // only for the record's age
};

// Adds n read bytes to a record: Current grows, and with a positive Total the
// percentage is current/total*100 in double precision, truncated, at most 100,
// and never lower than before. The caller holds the write lock.
void countBytes(UploadProgress& progress, std::int64_t n);

inline constexpr std::chrono::hours kProgressLifetime{1};
inline constexpr std::chrono::minutes kSweepInterval{30};

// What the registry holds at most. Text bytes are those of each record's ID,
// FileName and Error: the parts a client can make long.
struct RegistryLimits {
  std::size_t maxRecords = 65536;
  std::size_t maxTextBytes = 16 << 20;
};

class ProgressRegistry {
 public:
  using Now = std::function<ProgressClock::time_point()>;
  explicit ProgressRegistry(Now now = [] { return ProgressClock::now(); }, RegistryLimits limits = {});

  // "prog_1", "prog_2", ...: the counter is raised and the ID formatted in
  // one locked section, so no ID is ever made twice.
  std::string makeId();

  // The current time of the registry's clock (for Created).
  ProgressClock::time_point now() const { return now_(); }

  // Puts the record under id, replacing any record already there. When the
  // registry is then over its limits, the records least recently updated
  // (stored or changed) are dropped until it is not; that may be this one,
  // when its texts alone are over the limit.
  void store(const std::string& id, std::shared_ptr<UploadProgress> record);

  // A copy of the fields of the record under id, taken under the read lock.
  std::optional<UploadProgress> snapshot(const std::string& id) const;

  // Runs change on the record under id, if any, under the write lock. True
  // when there was one.
  bool updateStored(const std::string& id, const std::function<void(UploadProgress&)>& change);

  // Runs change on a record held by its upload, stored or not, under the
  // write lock. A stored record becomes the most recently updated.
  void update(UploadProgress& record, const std::function<void(UploadProgress&)>& change);

  // One sweep: under the write lock, reads the clock and drops every record
  // older than kProgressLifetime (one exactly that old stays). Returns how
  // many went.
  std::size_t sweep();

  std::size_t size() const;
  // The text bytes held (IDs, file names, errors).
  std::size_t textBytes() const;

 private:
  struct Entry {
    std::string id;
    std::shared_ptr<UploadProgress> record;
    std::size_t textBytes = 0;
  };
  using Entries = std::list<Entry>;

  // All with progressMutex held in write mode.
  void touch(Entries::iterator e);
  void erase(Entries::iterator e);
  void dropOverflow();

  Now now_;
  RegistryLimits limits_;
  mutable std::shared_mutex progressMutex;
  Entries entries_;  // least recently updated first
  std::unordered_map<std::string_view, Entries::iterator> progressMap;       // keys view entries_' IDs
  std::unordered_map<const UploadProgress*, Entries::iterator> byRecord_;  // where a stored record sits
  std::size_t textBytes_ = 0;
  std::int64_t progressCounter = 0;
};

// A reader that counts what passes through it into its upload's record.
// Read results (bytes, end of data, errors) pass through unchanged.
class progressReader : public http::BodyReader {
 public:
  progressReader(http::BodyReader& reader, std::shared_ptr<UploadProgress> record,
                 ProgressRegistry& registry)
      : Reader(reader), progress(std::move(record)), registry_(registry) {}

  asio::awaitable<http::ReadResult> read(std::span<char> buf) override;
  // Counts n bytes of the same data read past this reader (in place).
  void count(std::size_t n);

 private:
  http::BodyReader& Reader;
  std::shared_ptr<UploadProgress> progress;
  std::mutex mutex;
  ProgressRegistry& registry_;
};

}  // namespace mossgate::upload
