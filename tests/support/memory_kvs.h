// An in-memory store for unit tests of logic, with seams to inject failures
// and to count reads.
#ifndef TESTS_SUPPORT_MEMORY_KVS_H_
#define TESTS_SUPPORT_MEMORY_KVS_H_

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/kvs.h"

namespace testing_support {

class MemoryKVS : public vesk::KVS {
 public:
  vesk::Error Close() override { return {}; }

  vesk::Error Delete(std::string_view key) override {
    std::lock_guard lock(mu_);
    if (deleteError) return deleteError;
    data_.erase(std::string(key));
    return {};
  }

  vesk::Error Get(std::string_view key, std::string* value) override {
    gets++;
    std::lock_guard lock(mu_);
    if (getError) return getError;
    auto it = data_.find(std::string(key));
    if (it == data_.end()) return vesk::ErrKVSKeyNotFound;
    *value = it->second;
    return {};
  }

  vesk::Error Set(std::string_view key, std::string_view value) override {
    std::lock_guard lock(mu_);
    if (setError && (failSetKey.empty() || failSetKey == key)) return setError;
    data_[std::string(key)] = std::string(value);
    return {};
  }

  // Over a copy of the keys under `prefix` taken at the start, as a store's
  // snapshot would be; only those, so that a scan of one song's records
  // costs what they weigh and not the whole store.
  vesk::Error Scan(std::string_view prefix, const ScanVisit& visit) override {
    scans++;
    std::vector<std::pair<std::string, std::string>> copy;
    {
      std::lock_guard lock(mu_);
      if (getError) return getError;
      for (auto it = data_.lower_bound(std::string(prefix));
           it != data_.end() && std::string_view(it->first).starts_with(prefix); ++it) {
        copy.emplace_back(it->first, it->second);
      }
    }
    for (const auto& [key, value] : copy) {
      if (!visit(key, value)) break;
    }
    return {};
  }

  // Writes that Commit applies under one hold of the lock; a commit that
  // meets one of the failures set below applies none of them.
  vesk::Error NewBatch(std::unique_ptr<vesk::KVSBatch>* batch) override {
    *batch = std::make_unique<Batch>(this);
    return {};
  }

  // Direct access for test set-up and checks.
  std::map<std::string, std::string>& data() { return data_; }
  bool Has(const std::string& key) const { return data_.count(key) != 0; }

  vesk::Error getError, setError, deleteError;  // returned when set
  std::string failSetKey;                       // empty: every Set fails
  std::atomic<int> gets{0}, scans{0};

 private:
  class Batch : public vesk::KVSBatch {
   public:
    explicit Batch(MemoryKVS* store) : store_(store) {}
    vesk::Error Close() override {
      writes_.clear();
      return {};
    }
    vesk::Error Delete(std::string_view key) override {
      writes_.emplace_back(std::string(key), std::nullopt);
      return {};
    }
    vesk::Error Set(std::string_view key, std::string_view value) override {
      writes_.emplace_back(std::string(key), std::string(value));
      return {};
    }
    vesk::Error Get(std::string_view key, std::string* value) override {
      for (auto it = writes_.rbegin(); it != writes_.rend(); ++it) {
        if (it->first != key) continue;
        if (!it->second) return vesk::ErrKVSKeyNotFound;
        *value = *it->second;
        return {};
      }
      return store_->Get(key, value);
    }
    vesk::Error Commit() override {
      auto writes = std::move(writes_);
      writes_.clear();
      std::lock_guard lock(store_->mu_);
      for (const auto& [key, value] : writes) {
        if (value && store_->setError &&
            (store_->failSetKey.empty() || store_->failSetKey == key)) {
          return store_->setError;
        }
        if (!value && store_->deleteError) return store_->deleteError;
      }
      for (auto& [key, value] : writes) {
        if (value) {
          store_->data_[key] = std::move(*value);
        } else {
          store_->data_.erase(key);
        }
      }
      return {};
    }

   private:
    MemoryKVS* const store_;
    std::vector<std::pair<std::string, std::optional<std::string>>> writes_;
  };

  std::mutex mu_;
  std::map<std::string, std::string> data_;
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_MEMORY_KVS_H_
