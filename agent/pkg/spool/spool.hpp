#pragma once
// The durable queue of outgoing messages: one small JSON file per entry in one folder.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "agent/pkg/core/error.hpp"
#include "agent/pkg/core/json.hpp"
#include "agent/pkg/core/logger.hpp"
#include "agent/pkg/core/time.hpp"
#include "agent/pkg/platform/fs.hpp"

namespace corvane::spool {

// One queued message.
struct Entry {
  std::uint64_t Seq = 0;
  std::string Topic;
  SysTime Created;
  std::string Payload;  // JSON text, published byte for byte as it was appended
};

// Entries kept when the requested limit is 0 or less.
inline constexpr int kDefaultLimit = 10000;
// An entry file larger than this is set aside unread: nothing we write comes near it, and
// reading a runaway file whole would only exhaust memory.
inline constexpr std::uintmax_t kMaxEntryBytes = 16u << 20;
// Subfolder that receives entry files that can't be delivered.
inline constexpr std::string_view kCorruptDir = "corrupt";
// Subfolder where acknowledged entries wait to be deleted in the background.
inline constexpr std::string_view kSentDir = "sent";

// "00000000000000000042.evt" for 42.
std::string entryName(std::uint64_t seq);
// The number in an entry name (a trailing ".evt" is optional); nothing when it isn't one.
std::optional<std::uint64_t> seqOf(std::string_view name);
// True when `text` is exactly one JSON value (RFC 8259, strings in valid UTF-8, numbers within
// a double's range), with white space around it allowed. Checks without building anything, so
// reading back an entry costs a few microseconds rather than a parse.
bool validJson(std::string_view text);

class Spool {
 public:
  // Creates `dir` (owner-only) when needed and continues numbering after its highest entry.
  // A limit of 0 or less means kDefaultLimit. `log` (may be null) hears about files set aside.
  [[nodiscard]] static Result<std::unique_ptr<Spool>> Open(const std::string& dir, int limit,
                                                           Logger* log = nullptr);

  // Queues `payload` for `topic`. The entry is on disk (file and folder synced) when this
  // returns; trimming to the limit follows, and a trim error is returned after the entry is stored.
  // Appends from several threads overlap their writes and share one folder sync; entries
  // become visible to Peek in sequence order, and only once durable.
  [[nodiscard]] Result<void> Append(std::string_view topic, const json::Json& payload);
  [[nodiscard]] Result<void> Append(std::string_view topic, const json::Ordered& payload);
  // The same with an already-encoded JSON text, stored byte for byte; invalid JSON is refused.
  [[nodiscard]] Result<void> AppendRaw(std::string_view topic, std::string_view payload);

  // Up to `n` (at least 1) entries, oldest first. Files that can't be delivered are set aside
  // on the way and never count toward `n`. Nothing is removed from the queue.
  [[nodiscard]] Result<std::vector<Entry>> Peek(std::size_t n);
  // The same, among the entries numbered above `after`.
  [[nodiscard]] Result<std::vector<Entry>> PeekAfter(std::uint64_t after, std::size_t n);

  // Removes the entries with these numbers from the queue; ones already gone are fine. They
  // are moved aside at once and their files deleted in the background, since deleting a file
  // can take far longer than moving it (when the disk is told of each freed block, say). A
  // file that can't be moved aside is deleted here; the first such failure is returned.
  [[nodiscard]] Result<void> Ack(std::span<const std::uint64_t> seqs);
  [[nodiscard]] Result<void> Ack(std::initializer_list<std::uint64_t> seqs) {
    return Ack(std::span<const std::uint64_t>(seqs.begin(), seqs.size()));
  }

  // Queued entries; 0 when the folder can't be listed.
  [[nodiscard]] std::size_t Len();
  // Entries removed by the limit since Open.
  [[nodiscard]] std::uint64_t Dropped();
  // Folder syncs made by appends since Open: one per group of appends committed together.
  [[nodiscard]] std::uint64_t FolderSyncs();

  [[nodiscard]] const std::string& Dir() const { return dir_; }

  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;
  ~Spool();

 private:
  Spool(std::string dir, std::size_t limit, Logger* log);

  // An append between its file being written and its entry being committed.
  struct Pending {
    std::uint64_t seq = 0;
    platform::NewFile file;  // written and synced, to be put in place
    bool done = false;
    Result<void> result;
  };

  Result<void> appendEncoded(std::string_view topic, std::string payload);
  Result<platform::NewFile> createTempLocked(std::uint64_t seq);
  bool committableLocked() const;
  void commitLocked(std::unique_lock<std::mutex>& lock);
  Result<void> syncLocked();
  // `marked`: the folder still bears our mark, so it needs none before the listing.
  Result<void> relistLocked(bool marked);
  static void removeAll(const std::vector<std::filesystem::path>& paths, std::vector<std::error_code>& errs,
                        const std::atomic<bool>* stop = nullptr);
  bool sentDirLocked();
  bool moveToSentLocked(const std::string& name, bool aside);
  void startRemoverLocked();
  void removeSent();
  void markLocked();
  Result<void> trimLocked();
  void quarantineLocked(const std::string& name, std::string_view why);

  const std::string dir_;
  const std::size_t limit_;
  Logger* const log_;

  std::mutex mu_;
  std::uint64_t last_seq_ = 0;
  std::uint64_t dropped_ = 0;
  // Entry names as last seen, kept in step by our own changes. After each of them the
  // folder's modification time is set to `marker_`, a moment in the past; a change by anyone
  // else shows up as a different time and makes the next operation list afresh.
  std::set<std::string> names_;
  std::optional<std::filesystem::file_time_type> marker_;
  // Whether the folder keeps a time exactly as set, so a mark needn't read it back.
  bool exact_times_ = false;
  // The mode of new entry files, whether they can be made nameless (so that making one changes
  // nothing in the folder), and the folder held open for syncing, all found at Open.
  unsigned file_mode_ = 0;
  bool nameless_ = false;
  std::optional<platform::SyncedFolder> folder_;
  // Bad files that could neither be moved aside nor deleted: skipped, and reported once.
  std::set<std::string> stuck_;

  // Group commit. Numbers whose files are still being written; written entries waiting for
  // their rename and folder sync; whether one append is committing a group for the others.
  // A group only takes entries numbered below every one still being written, so entries
  // appear in sequence order.
  std::set<std::uint64_t> writing_;
  std::map<std::uint64_t, Pending*> ready_;
  bool committing_ = false;
  // Renamed by the commit under way but not yet durable: a listing made meanwhile leaves them out.
  std::uint64_t hidden_from_ = 1, hidden_to_ = 0;
  std::condition_variable committed_;
  std::uint64_t folder_syncs_ = 0;

  // Deletes the files moved to the sent folder once acknowledgements pause for kDeferPause,
  // and ends after a second without more; started again by the next Ack that moves a file
  // there. It is told which entries were moved (`leaving_`), so it needn't list the folder,
  // except once for what an earlier run left there (`list_sent_`); files that resisted
  // deletion (`resisting_`) go again with the next ones. A plain thread and flag: stop
  // tokens' callbacks have been seen to hang under mingw.
  static constexpr auto kDeferPause = std::chrono::milliseconds(100);
  std::thread remover_;
  bool remover_running_ = false;
  std::vector<std::uint64_t> leaving_, resisting_;
  bool list_sent_ = false;
  std::atomic<bool> closing_ = false;
  std::condition_variable more_cv_;
};

}  // namespace corvane::spool
