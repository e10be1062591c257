/*
 * Puts a LevelDB database behind the vesk::KVS interface. Each operation first checks that the
 * database is still open, passes its arguments on as slices, and turns LevelDB's status into a
 * vesk::Error, which tests true on failure. The two open functions build the adapter; the pinned
 * one also gives it the directory descriptor that the database's paths run through.
 */
#include "store/leveldb_adapter.h"

#include <leveldb/db.h>
#include <leveldb/iterator.h>
#include <leveldb/write_batch.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "store/pread_env.h"

namespace kelo {

namespace {

// Copies nothing: the slice is good only while the bytes behind `s` are.
leveldb::Slice toSlice(std::string_view s) { return leveldb::Slice(s.data(), s.size()); }

vesk::Error closedError() { return vesk::Error::New("leveldb: store is closed"); }

vesk::Error fromStatus(const leveldb::Status& status) {
  using Kind = vesk::Error::Kind;
  if (status.ok()) return {};
  const Kind kind = status.IsNotFound()            ? Kind::kNotFound
                    : status.IsCorruption()        ? Kind::kCorruption
                    : status.IsIOError()           ? Kind::kIOError
                    : status.IsInvalidArgument()   ? Kind::kInvalidArgument
                    : status.IsNotSupportedError() ? Kind::kUnsupported
                                                   : Kind::kOther;
  return vesk::Error::New(kind, status.ToString());
}

}  // namespace

LevelDBAdapter::LevelDBAdapter(std::unique_ptr<leveldb::DB> db, int dirFd)
    : db_(std::move(db)), dirFd_(dirFd) {}
LevelDBAdapter::~LevelDBAdapter() { (void)Close(); }

vesk::Error LevelDBAdapter::Close() {
  // The database goes first, since its file names may lead through dirFd_; with the descriptor
  // closed earlier they would lead nowhere, or elsewhere once the number was reused.
  db_.reset();
  if (dirFd_ >= 0) ::close(dirFd_);
  // Makes a second Close harmless, such as the destructor's after an explicit one: the number may
  // belong to another file by then.
  dirFd_ = -1;
  return {};
}

vesk::Error LevelDBAdapter::Delete(std::string_view key) {
  if (!db_) return closedError();
  return fromStatus(db_->Delete(leveldb::WriteOptions(), toSlice(key)));
}

vesk::Error LevelDBAdapter::Get(std::string_view key, std::string* value) {
  if (!db_) return closedError();
  leveldb::Status status = db_->Get(leveldb::ReadOptions(), toSlice(key), value);
  // Absence gives the shared value instead of LevelDB's own text, so callers can tell it from
  // other failures.
  if (status.IsNotFound()) return vesk::ErrKVSKeyNotFound;
  return fromStatus(status);
}

vesk::Error LevelDBAdapter::Set(std::string_view key, std::string_view value) {
  if (!db_) return closedError();
  return fromStatus(db_->Put(leveldb::WriteOptions(), toSlice(key), toSlice(value)));
}

vesk::Error LevelDBAdapter::Scan(std::string_view prefix, const ScanVisit& visit) {
  if (!db_) return closedError();
  leveldb::ReadOptions options;
  options.fill_cache = false;
  std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(options));
  // Keys are in byte order, so those with the prefix lie together and the first one without it
  // ends the scan. An empty prefix matches every key.
  for (it->Seek(toSlice(prefix)); it->Valid() && it->key().starts_with(toSlice(prefix));
       it->Next()) {
    // Both slices point into the iterator and last only until it moves, so a visitor must copy
    // what it keeps.
    const leveldb::Slice key = it->key(), value = it->value();
    if (!visit({key.data(), key.size()}, {value.data(), value.size()})) return {};
  }
  // The loop also ends when a read fails; only the status tells that from the end of the keys.
  return fromStatus(it->status());
}

vesk::Error LevelDBAdapter::Apply(leveldb::WriteBatch* batch) {
  if (!db_) return closedError();
  return fromStatus(db_->Write(leveldb::WriteOptions(), batch));
}

vesk::Error OpenLevelDB(const std::string& dir, bool createIfMissing,
                        std::unique_ptr<vesk::KVS>* kvs) {
  // Also closes a store that *kvs still held, before the open below asks for the directory's lock.
  kvs->reset();
  leveldb::Options options;
  options.create_if_missing = createIfMissing;
  options.env = PreadEnv::Default();
  leveldb::DB* db = nullptr;
  leveldb::Status status = leveldb::DB::Open(options, dir, &db);
  if (!status.ok()) return fromStatus(status);
  *kvs = std::make_unique<LevelDBAdapter>(std::unique_ptr<leveldb::DB>(db));
  return {};
}

vesk::Error OpenLevelDBPinned(const std::string& dir, std::unique_ptr<vesk::KVS>* kvs) {
  kvs->reset();
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return vesk::Error::New(vesk::Error::Kind::kIOError,
                            "IO error: " + dir + ": " + std::strerror(errno));
  }
  const std::string through = "/proc/self/fd/" + std::to_string(fd);
  // A missing CURRENT alone does not blame /proc: if the directory itself can be reached, the open
  // below goes on and reports what is wrong with the database.
  if (::access((through + "/CURRENT").c_str(), F_OK) != 0 && ::access(through.c_str(), F_OK) != 0) {
    ::close(fd);
    return vesk::Error::New(vesk::Error::Kind::kUnsupported,
                            "IO error: " + dir + ": /proc/self/fd is not available");
  }
  leveldb::Options options;
  options.env = PreadEnv::Default();
  leveldb::DB* db = nullptr;
  leveldb::Status status = leveldb::DB::Open(options, through, &db);
  if (!status.ok()) {
    ::close(fd);
    // The store's text names the descriptor's path; the operator knows the
    // directory by its own.
    std::string text = status.ToString();
    for (size_t at; (at = text.find(through)) != std::string::npos;)
      text.replace(at, through.size(), dir);
    // Only the text is rewritten; the kind still comes from LevelDB's status.
    return vesk::Error::New(fromStatus(status).kind(), text);
  }
  *kvs = std::make_unique<LevelDBAdapter>(std::unique_ptr<leveldb::DB>(db), fd);
  return {};
}

}  // namespace kelo
